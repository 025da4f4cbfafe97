#!/usr/bin/env bash
# Builds a release and prints every benchmark figure with its reference.
set -euo pipefail
cd "$(dirname "$0")/.."
# Configured every time: a tree made before the preset asked for the
# automation switch (which the window benchmarks drive) gets it now.
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
for bench in build-release/bin/bench_*; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench"
done
if [ -x bench/run.sh ]; then bash bench/run.sh build-release; fi
