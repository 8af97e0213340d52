#!/usr/bin/env bash
# The unit tests under AddressSanitizer and UndefinedBehaviorSanitizer (this is where they run in
# CI). Only the tests that run here are built (tovimar_sanitized_tests), not the benchmarks and
# programs no such test starts.
set -euo pipefail
. "$ROOT/scripts/lib/builds.sh"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/scripts/lsan-suppressions.txt}
use_build asan
# Tests of programs this stage does not build are listed by CTest as NOT_BUILT: they run elsewhere.
run_ctest "$ROOT/build/asan" -LE 'netns|nosan|wayland' -E '_NOT_BUILT$'
