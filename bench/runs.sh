#!/usr/bin/env bash
# Runs `make bench` several times (default 3) and prints the benchmarks
# page's table: per figure, the median over the runs of the desk's figure,
# of its reference and of the two compared, beside the goal. Every run's
# whole output is kept in the log directory it names.
#
#   bench/runs.sh [runs]        or   make bench RUNS=3
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
runs="${1:-3}"
logs="$(mktemp -d /tmp/torvin-desk-bench-runs.XXXXXX)"
status=0
loads=()
for ((run = 1; run <= runs; run++)); do
  before="$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "== make bench, run $run of $runs (load average $before)" >&2
  if ! make -C "$root" --no-print-directory bench RUNS= >"$logs/run-$run.log" 2>&1; then
    echo "bench/runs.sh: run $run failed; see $logs/run-$run.log" >&2
    status=1
  fi
  loads+=("run $run: load $before before, $(cut -d' ' -f1-3 /proc/loadavg) after")
done
echo "Median of $runs runs of \`make bench\`, $(date -u '+%Y-%m-%d %H:%M') UTC, main at $(git -C "$root" rev-parse --short HEAD); ${loads[*]}; $(nproc) cores."
echo
node "$here/runs.mjs" "$logs"/run-*.log || status=1
echo
echo "Logs of every run: $logs" >&2
exit "$status"
