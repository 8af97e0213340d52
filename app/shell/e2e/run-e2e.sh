#!/usr/bin/env bash
# Runs the desktop program's end-to-end tests (*.test.mjs here, or those named in TOVIMAR_E2E_TESTS)
# one file at a time on a desktop of their own (desktop-session.sh: they share its screen and tray
# host).
#
#   run-e2e.sh BUILD_DIR ARTIFACTS_DIR
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
cd "$HERE"
. "$HERE/../../../scripts/lib/node.sh"
# shellcheck disable=SC2086 # the test list is a pattern to expand
exec "$HERE/desktop-session.sh" "$1" "$2" "${NODE_TEST[@]}" --test-concurrency=1 --test-reporter=tap \
    ${TOVIMAR_E2E_TESTS:-*.test.mjs}
