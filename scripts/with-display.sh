#!/usr/bin/env bash
# Runs a command with an X display: the caller's own when there is one,
# otherwise a private Xvfb server for the command's lifetime.
set -euo pipefail
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$@"
