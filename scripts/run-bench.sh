#!/usr/bin/env bash
# Builds a release and prints every benchmark figure with its reference.
set -euo pipefail
cd "$(dirname "$0")/.."
test -f build-release/build.ninja || cmake --preset release
cmake --build --preset release -j "$(nproc)"
for bench in build-release/bin/bench_*; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench"
done
if [ -x bench/run.sh ]; then bash bench/run.sh build-release; fi
