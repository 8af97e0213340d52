#!/usr/bin/env bash
# The whole suite in an optimised build with debug information.
set -euo pipefail
. "$ROOT/scripts/lib/cmake.sh"
configure_and_build "$ROOT/build/normal" -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest "$ROOT/build/normal" -LE netns
