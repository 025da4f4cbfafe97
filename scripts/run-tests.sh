#!/usr/bin/env bash
# Every test of the project, in one run: the native suites (CTest), the page's
# unit and browser tests, and the end-to-end suite against the real window.
set -uo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
failed=()

echo "== native tests (ctest)"
bash scripts/with-display.sh ctest --test-dir "$build" --output-on-failure --no-tests=error -j 2 \
  || failed+=("native")

echo "== fuzz targets (a few seconds each on their corpus)"
bash scripts/run-fuzz.sh smoke || failed+=("fuzz")

if [ -f apps/desktop/page/package.json ]; then
  echo "== page unit tests (vitest)"
  (cd apps/desktop/page && npm test --silent) || failed+=("page-unit")
  if [ ! -f apps/desktop/dist/index.html ]; then
    (cd apps/desktop/page && npm run --silent build) || failed+=("page-build")
  fi
  if grep -q '"test:browser"' apps/desktop/page/package.json; then
    echo "== page browser tests (chromium)"
    (cd apps/desktop/page && npm run --silent test:browser) || failed+=("page-browser")
  fi
fi

if [ -x tests/e2e/run.sh ]; then
  echo "== end-to-end tests (real window)"
  bash scripts/with-display.sh tests/e2e/run.sh "$build" || failed+=("e2e")
fi

if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED suites: ${failed[*]}"
  exit 1
fi
echo "all test suites passed"
