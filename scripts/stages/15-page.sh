#!/usr/bin/env bash
# The embedded page in Debian's Chromium (headless, no display needed): builds the page target,
# installs the tests' npm packages exactly as the lock file pins them (never a browser download),
# and runs the browser tests. Then a few paths through the page in the real program, under
# WebKitWebDriver on the test X display with the receiver double: the program is the one stage 10
# built and the display the one scripts/test started. With CI=true a missing part (no program, no
# display, no WebKitWebDriver) fails them; elsewhere they skip, saying why. Screenshots are left in
# build/page-screenshots/.
set -euo pipefail
build="$ROOT/build/normal"
. "$ROOT/scripts/lib/cmake.sh"
. "$ROOT/scripts/lib/node.sh"
configure "$build" "${NORMAL_BUILD_ARGS[@]}" >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target tovimar_page

cd "$ROOT/app/ui"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
rm -rf "$ROOT/build/page-screenshots"
TOVIMAR_PAGE_DIR="$build/app/ui/page" TOVIMAR_PAGE_SCREENSHOTS="$ROOT/build/page-screenshots" \
    "${NODE_TEST[@]}" --test-concurrency=2 tests/
TOVIMAR_BUILD="$build" TOVIMAR_PAGE_SCREENSHOTS="$ROOT/build/page-screenshots" "${NODE_TEST[@]}" e2e/
