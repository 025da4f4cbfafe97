#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset, build-fuzz/, clang with libFuzzer)
# and runs each one on its corpus, one after another.
#
#   run-fuzz.sh smoke      a few seconds each (make test)
#   run-fuzz.sh SECONDS    SECONDS each, 60 by default (make fuzz)
#   FUZZ_TARGETS="a b"     only these targets
#
# The corpus kept in the repository (apps/desktop/native/fuzz/corpus/<target>/)
# is only read; inputs found on the way go to build-fuzz/corpus/<target>/, and
# a crash, a leak or a time-out is kept in build-fuzz/findings/<target>/ and
# fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."
mode="${1:-60}"
if [ "$mode" = smoke ]; then seconds="${FUZZ_SMOKE_SECONDS:-3}"; else seconds="$mode"; fi
src=apps/desktop/native/fuzz
out=build-fuzz

[ -f "$out/build.ninja" ] || cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-2}" >/dev/null || {
  echo "run-fuzz: the fuzz targets do not build (cmake --build --preset fuzz)"; exit 1; }

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for file in "$src"/fuzz_*.cpp; do targets+=("$(basename "$file" .cpp)"); done
fi

failed=()
for target in "${targets[@]}"; do
  mkdir -p "$out/corpus/$target" "$out/findings/$target" "$src/corpus/$target"
  log="$out/findings/$target/last-run.log"
  # Leaks and time-outs fail like crashes; a target never needs much memory.
  "$out/bin/$target" "$out/corpus/$target" "$src/corpus/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$target/" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    echo "FAIL $target (status $status, ${runs:-?} executions; $log):"
    grep -E "ERROR|SUMMARY|Test unit written|==[0-9]+==" "$log" | head -20
  else
    echo "ok   $target: ${runs:-?} executions in ${seconds} s"
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "run-fuzz: findings in ${failed[*]}"
  exit 1
fi
