#!/usr/bin/env bash
# The desk against the page's development server on port 1420.
set -euo pipefail
cd "$(dirname "$0")/.."
test -f build-dev/build.ninja || cmake -S . -B build-dev -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTORVIN_DESK_DEV_SERVER=ON
cmake --build build-dev -j "$(nproc)"
(cd apps/desktop/page && npm run dev) &
server=$!
trap 'kill $server 2>/dev/null' EXIT
# The desk loads the page once at start: wait until the server answers.
for _ in $(seq 1 100); do
  if node -e "fetch('http://127.0.0.1:1420/').then(() => process.exit(0), () => process.exit(1))"; then break; fi
  sleep 0.3
done
bash scripts/run-desk.sh build-dev/bin/torvin-desk
