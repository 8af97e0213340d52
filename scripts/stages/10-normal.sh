#!/usr/bin/env bash
# The optimised build: every program, and the tests that do not run under the sanitizers (those
# that need the real optimised programs, or that the sanitizers cannot run); the unit tests run in
# the sanitizer stage. CTest lists the tests this build leaves out as NOT_BUILT: they run there.
set -euo pipefail
. "$ROOT/scripts/lib/cmake.sh"
build_normal
run_ctest "$ROOT/build/normal" -LE 'netns|wayland' -E '_NOT_BUILT$'
