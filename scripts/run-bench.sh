#!/usr/bin/env bash
# Builds a release and prints every benchmark figure with its reference.
set -euo pipefail
cd "$(dirname "$0")/.."
# Configured every time: a tree made before the preset asked for the
# automation switch (which the window benchmarks drive) gets it now.
# A tree configured by older scripts may still name a project include that
# no longer exists; it is dropped.
cmake --preset release -U CMAKE_PROJECT_INCLUDE >/dev/null
cmake --build --preset release -j "$(nproc)"
for bench in build-release/bin/bench_*; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench"
done
if [ -x bench/run.sh ]; then bash bench/run.sh build-release; fi
