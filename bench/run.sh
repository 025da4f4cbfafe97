#!/usr/bin/env bash
# Whole-desk benchmark figures, each beside its reference, measured in the
# same run with the two sides alternating (make bench runs this after the
# native bench_* programs):
#   start to first status paint and idle memory   (bench/measure_desk.cpp)
#   terminal throughput and key echo under a flood (bench/terminal.mjs)
#   a background tab's OSC 9 to the Notify call on the bus (bench/notify.mjs)
#   tabs: echo beside flooding tabs, tab switch, memory a tab (bench/tabs.mjs)
#   tasks: a 5,000-line diff drawn in the changes panel (bench/tasks.mjs)
#   stripped binary size with the page
# The command round trip is printed by bench_window, the window's own
# benchmark, before this script.
#
#   bench/run.sh <release-build-dir> [rounds]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-build-release}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
rounds="${2:-7}"
desk="$build/bin/torvin-desk"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec bash "$root/scripts/with-display.sh" "$0" "$build" "$rounds"
fi
if [ ! -x "$desk" ]; then
  echo "bench: no desk at $desk; build the release first" >&2
  exit 2
fi

# Under Xvfb there is no GPU: WebKitGTK's DMA-BUF renderer then stalls
# painting for seconds at a time, which would measure the X server rather
# than the desk. Set WEBKIT_DISABLE_DMABUF_RENDERER=0 to keep WebKit's default.
export WEBKIT_DISABLE_DMABUF_RENDERER="${WEBKIT_DISABLE_DMABUF_RENDERER-1}"
[ "$WEBKIT_DISABLE_DMABUF_RENDERER" = 0 ] && unset WEBKIT_DISABLE_DMABUF_RENDERER

status=0
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(free -h | awk '/^Mem:/ {print $2}') memory"
echo "webkit: WEBKIT_DISABLE_DMABUF_RENDERER=${WEBKIT_DISABLE_DMABUF_RENDERER:-unset}"
echo

echo "== start-up and idle memory"
if [ -x "$build/bin/measure_desk" ]; then
  "$build/bin/measure_desk" --rounds "$rounds" 2> >(grep -v '^DBG' >&2) || status=1
else
  echo "bench: no measure_desk in $build; it is built with TORVIN_DESK_BUILD_BENCH=ON" >&2
  status=1
fi
echo

echo "== command round trip"
if [ -x "$build/bin/bench_window" ]; then
  echo "  printed by bench_window above (2,000 get_workspace_cwd calls beside a raw echo)"
else
  echo "  bench_window is not built in $build" >&2
fi
echo

echo "== terminal"
timeout --kill-after=10 1800 node "$here/terminal.mjs" "$desk" "$(( rounds < 3 ? rounds : 3 ))" 2> >(grep -v '^DBG' >&2) || status=1
echo

echo "== notifications"
timeout --kill-after=10 300 node "$here/notify.mjs" "$desk" "$(( rounds < 3 ? rounds : 3 ))" 2> >(grep -v '^DBG' >&2) || status=1
echo

echo "== terminal tabs"
timeout --kill-after=10 1200 node "$here/tabs.mjs" "$desk" "$(( rounds < 3 ? rounds : 3 ))" 2> >(grep -v '^DBG' >&2) || status=1
echo

echo "== tasks"
timeout --kill-after=10 300 node "$here/tasks.mjs" "$desk" "$(( rounds < 3 ? rounds : 3 ))" 2> >(grep -v '^DBG' >&2) || status=1
echo

echo "== binary size"
stripped="$(mktemp)"
if strip -o "$stripped" "$desk"; then
  bytes="$(stat -c %s "$stripped")"
  awk -v b="$bytes" 'BEGIN { printf "  stripped torvin-desk with the page  %d bytes = %.2f MB (%.2f MiB)   goal <= 1.5 MB\n", b, b / 1e6, b / 1048576 }'
  awk -v b="$bytes" 'BEGIN { printf "figure | stripped binary with the page | %.2f MB | — | — | ≤ 1.5 MB\n", b / 1e6 }'
else
  status=1
fi
rm -f "$stripped"
exit "$status"
