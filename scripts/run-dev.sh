#!/usr/bin/env bash
# The desk against the page's development server on port 1420.
set -euo pipefail
cd "$(dirname "$0")/.."
test -f build-dev/build.ninja || cmake -S . -B build-dev -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTORVIN_DESK_DEV_SERVER=ON
cmake --build build-dev -j "$(nproc)"
(cd apps/desktop/page && npm run dev) &
server=$!
trap 'kill $server 2>/dev/null' EXIT
sleep 2
bash scripts/run-desk.sh build-dev/bin/torvin-desk
