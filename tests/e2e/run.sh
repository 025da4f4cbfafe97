#!/usr/bin/env bash
# The end-to-end suite against the desk of a build directory. Needs an X
# display (scripts/with-display.sh gives one) and WebKitWebDriver.
#   tests/e2e/run.sh <build-dir>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
desk="$build/bin/torvin-desk"
if [ ! -x "$desk" ]; then
  echo "end-to-end: no desk at $desk; build it first" >&2
  exit 2
fi
if [ ! -x "${WEBKIT_WEBDRIVER:-/usr/bin/WebKitWebDriver}" ]; then
  echo "end-to-end: WebKitWebDriver is missing (Debian package webkit2gtk-driver)" >&2
  exit 2
fi
# Under Xvfb there is no GPU: WebKitGTK's DMA-BUF renderer then stalls
# painting for seconds, and screenshots lag behind the page. Set
# WEBKIT_DISABLE_DMABUF_RENDERER=0 to keep WebKit's default.
export WEBKIT_DISABLE_DMABUF_RENDERER="${WEBKIT_DISABLE_DMABUF_RENDERER-1}"
[ "$WEBKIT_DISABLE_DMABUF_RENDERER" = 0 ] && unset WEBKIT_DISABLE_DMABUF_RENDERER
# A stuck window must not hold CI: the whole suite has fifteen minutes (a
# flood past the widget's 50 MB buffer takes minutes on a loaded machine).
exec timeout --kill-after=10 900 node "$here/run.mjs" "$desk" "$root/artifacts/e2e"
