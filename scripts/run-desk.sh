#!/usr/bin/env bash
# Starts the desk. Without a display it runs under a private Xvfb server.
set -euo pipefail
desk="$1"
if [ -z "${DISPLAY:-}" ]; then
  echo "run-desk: no DISPLAY; starting the desk under Xvfb (nothing will be visible)." >&2
  exec bash "$(dirname "$0")/with-display.sh" "$desk"
fi
exec "$desk"
