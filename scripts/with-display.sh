#!/usr/bin/env bash
# Runs a command with an X display: the caller's own when there is one,
# otherwise a private Xvfb server for the command's lifetime.
set -euo pipefail
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec "$@"
fi
# -noreset: an X server resets whenever its last client leaves, and a client
# that connects during the reset is refused ("cannot open display"). Tests
# that poll the display with short-lived tools (xwininfo, xprop) leave it
# without clients many times a second.
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" "$@"
