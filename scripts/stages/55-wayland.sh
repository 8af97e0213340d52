#!/usr/bin/env bash
# Casting on Wayland: a headless Wayland session with the ScreenCast portal (scripts/lib/wayland.sh)
# and a window of known colours moving on it, then
#   - the tests that need the session (CTest label wayland), from the optimised build;
#   - the real program on it as a Wayland client, casting through the portal to the receiver double
#     (app/shell/e2e/wayland.test.mjs), in the private network when one can be made, as the desktop
#     stage does (the page then finds the receiver over mDNS).
# Everything started here is stopped by its process id. Screenshots, the received video and the
# session's logs are left in build/normal/wayland-artifacts/.
set -euo pipefail
. "$ROOT/scripts/lib/cmake.sh"
. "$ROOT/scripts/lib/wayland.sh"
. "$ROOT/scripts/lib/netns.sh"

build="$ROOT/build/normal"
build_normal
ARTIFACTS="$build/wayland-artifacts"
rm -rf "$ARTIFACTS"
mkdir -p "$ARTIFACTS"

with_netns=0
finish() {
    [ -n "$WAYLAND_DIR" ] && cp "$WAYLAND_DIR"/*.log "$ARTIFACTS/" 2>/dev/null || true
    wayland_stop
    [ "$with_netns" = 1 ] && netns_stop
    return 0
}
trap finish EXIT
trap 'exit 130' INT TERM

# Debian 12's xdg-desktop-portal-wlr needs this to start a cast without a GPU (see its source).
wayland_start "$build/tools/wayland-session/tovimar-screencopy-format-fix.so"
wayland_colour_window "$build/tools/wayland-session/tovimar-colour-window"

ctest --test-dir "$build" --output-on-failure -j 1 --timeout 300 -L wayland

export TOVIMAR_E2E_WAYLAND=1 TOVIMAR_E2E_TESTS=wayland.test.mjs
if netns_supported; then
    with_netns=1
    netns_start
    netns_run_e2e "$build" "$ARTIFACTS"
else
    echo "note: no private network ($NETNS_UNSUPPORTED_REASON): the page's bridge starts the casts in place of the clicks on the receiver"
    "$ROOT/app/shell/e2e/run-e2e.sh" "$build" "$ARTIFACTS"
fi
echo "screenshots: $ARTIFACTS/screenshots"
