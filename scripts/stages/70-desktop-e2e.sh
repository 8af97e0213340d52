#!/usr/bin/env bash
# The desktop program end to end: the real tovimar-desktop in WebKitGTK, driven by WebKitWebDriver,
# on a virtual desktop of its own (app/shell/e2e/run-e2e.sh), casting to the receiver double. Where
# network namespaces can be made, all of it runs in a private network (scripts/lib/netns.sh) with
# the receiver double announced over mDNS in the other namespace, so the page and the tray find it
# as they would at home; elsewhere the stage says why (TOVIMAR_E2E_NO_PRIVATE_NETWORK) and the tests
# that need mDNS are skipped and say so (without that word they fail). Screenshots and logs are left
# in build/normal/e2e-artifacts/.
set -euo pipefail
. "$ROOT/scripts/lib/cmake.sh"
. "$ROOT/scripts/lib/netns.sh"

build_normal
ARTIFACTS=$ROOT/build/normal/e2e-artifacts
rm -rf "$ARTIFACTS"

if netns_supported; then
    trap netns_stop EXIT
    trap 'exit 130' INT TERM
    netns_start
    netns_run_e2e "$ROOT/build/normal" "$ARTIFACTS"
else
    echo "note: no private network ($NETNS_UNSUPPORTED_REASON): the tests that find the receiver over mDNS are skipped"
    TOVIMAR_E2E_NO_PRIVATE_NETWORK="$NETNS_UNSUPPORTED_REASON" \
        "$ROOT/app/shell/e2e/run-e2e.sh" "$ROOT/build/normal" "$ARTIFACTS"
fi
echo "screenshots: $ARTIFACTS/screenshots"
