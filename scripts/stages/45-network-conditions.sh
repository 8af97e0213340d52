#!/usr/bin/env bash
# The cast over real network conditions: the NetworkConditions tests (label netns) build two network
# namespaces joined by a shaped veth pair (tc netem, or tbf where the kernel has no netem) and cut
# the link; then a longer run of the seeded soak of casts that meet receiver faults.
# Where namespaces cannot be created the stage says so and skips the namespace tests; it does not
# pass them.
set -euo pipefail
. "$ROOT/scripts/lib/cmake.sh"

build_normal

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the network conditions tests were not run: network namespaces need root"
elif ! command -v ip >/dev/null 2>&1 || ! command -v tc >/dev/null 2>&1; then
    echo "SKIPPED: the network conditions tests were not run: iproute2 (ip, tc) is not installed"
else
    # One at a time: each test builds and shapes its own namespaces.
    ctest --test-dir "$ROOT/build/normal" --output-on-failure -j 1 --timeout 300 \
        -L netns -R '^NetworkConditions\.'
fi

# The soak, longer, in the optimised build (the sanitizer stage runs its short form): 50 casts
# with a fixed seed (change it to explore).
cmake --build "$ROOT/build/normal" -j "$JOBS" --target sender_soak_test
TOVIMAR_SOAK_CASTS=${TOVIMAR_SOAK_CASTS:-50} TOVIMAR_SOAK_SEED=${TOVIMAR_SOAK_SEED:-4242} \
    ctest --test-dir "$ROOT/build/normal" --output-on-failure -j 1 --timeout 600 -R '^Soak\.'
