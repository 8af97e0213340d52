#!/usr/bin/env bash
# A desktop of its own for the desktop program, and a command run on it: a virtual screen (Xvfb), a
# window manager (jwm), a session bus (dbus-run-session) with a stand-in tray host, a recording
# xdg-open first on PATH (BROWSER too), and the receiver double. Everything started here is ended by
# its process id when the command ends; the command's status is the script's.
#
#   desktop-session.sh BUILD_DIR OUT_DIR COMMAND [ARGS...]
#
# The command runs in this folder and finds what it needs in TOVIMAR_DESKTOP (and
# TOVIMAR_DESKTOP_PROBE, the same program with test-only commands, when it was built), TOVIMAR_UPDATER,
# TOVIMAR_TRAY_STUB, TOVIMAR_TRAY_ITEMS, TOVIMAR_WEB_SERVICE (the web service double, started by
# the tests that need it), TOVIMAR_E2E_ARTIFACTS (OUT_DIR) and TOVIMAR_E2E_RECEIVER_* (id, address, port, log). The
# receiver double saves what it receives in OUT_DIR/received.h264.
#
# With TOVIMAR_E2E_WAYLAND=1 the caller has started a Wayland session (scripts/lib/wayland.sh: its
# display, session bus and portal are in the environment): the program runs there as a Wayland
# client, no virtual X screen or window manager is started, and the tray host joins that session's
# bus (the portal's), not a bus of its own.
#
# When TOVIMAR_E2E_RECEIVER_EXEC is set (a command prefix that runs in the private network's other
# namespace) and TOVIMAR_E2E_RECEIVER_ADDRESS names that side's address, the receiver double runs
# there and announces itself over mDNS (TOVIMAR_E2E_MDNS=1), so the page and the tray can find it;
# otherwise it listens on loopback.
set -euo pipefail
BUILD=$(cd "$1" && pwd)
ARTIFACTS=$2
shift 2
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$ARTIFACTS"
ARTIFACTS=$(cd "$ARTIFACTS" && pwd)
WORK=$(mktemp -d /tmp/tovimar-e2e.XXXXXX)
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

if [ "${TOVIMAR_E2E_WAYLAND:-}" != 1 ]; then
    # A virtual screen of our own.
    Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp 3>"$WORK/display" \
        >"$ARTIFACTS/xvfb.log" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 100); do
        [ -s "$WORK/display" ] && break
        sleep 0.1
    done
    export DISPLAY=":$(head -n1 "$WORK/display")"
    for _ in $(seq 100); do
        xdpyinfo >/dev/null 2>&1 && break
        sleep 0.1
    done
    xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start"; exit 1; }

    # A window manager: minimum sizes, iconifying and Alt+F4 mean something only with one.
    cat >"$WORK/jwmrc" <<'JWM'
<?xml version="1.0"?>
<JWM>
  <Key mask="A" key="F4">close</Key>
  <FocusModel>click</FocusModel>
</JWM>
JWM
    jwm -f "$WORK/jwmrc" >"$ARTIFACTS/jwm.log" 2>&1 &
    PIDS+=($!)
fi

# Nothing may open a real browser: xdg-open and BROWSER only record what they were asked.
mkdir -p "$WORK/bin"
cat >"$WORK/bin/xdg-open" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$*" >>"$ARTIFACTS/xdg-open.log"
SCRIPT
chmod +x "$WORK/bin/xdg-open"
export PATH="$WORK/bin:$PATH" BROWSER="$WORK/bin/xdg-open"

# The receiver double: in the private network's other namespace, announced, when there is one.
RECEIVER_PREFIX=()
RECEIVER_ADDRESS=127.0.0.1
RECEIVER_ARGS=()
if [ -n "${TOVIMAR_E2E_RECEIVER_EXEC:-}" ]; then
    RECEIVER_PREFIX=("$TOVIMAR_E2E_RECEIVER_EXEC")
    RECEIVER_ADDRESS=$TOVIMAR_E2E_RECEIVER_ADDRESS
    RECEIVER_ARGS=(--listen "$RECEIVER_ADDRESS" --announce)
    export TOVIMAR_E2E_MDNS=1
fi
"${RECEIVER_PREFIX[@]}" "$BUILD/tools/test-receiver/tovimar-test-receiver" --port 0 \
    --name "Living room TV" --id e2e-receiver-1 --key-folder "$WORK/receiver-key" \
    --save "$ARTIFACTS/received.h264" "${RECEIVER_ARGS[@]}" >"$ARTIFACTS/receiver.log" 2>&1 &
PIDS+=($!)
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/^listening on [^ ]*:\([0-9]*\)$/\1/p' "$ARTIFACTS/receiver.log" | head -n1)
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "the receiver double did not start"; cat "$ARTIFACTS/receiver.log"; exit 1; }

export TOVIMAR_DESKTOP="$BUILD/app/shell/tovimar-desktop"
export TOVIMAR_DESKTOP_PROBE="$BUILD/app/shell/tovimar-desktop-probe"
export TOVIMAR_TRAY_STUB="$BUILD/app/shell/tovimar-tray-host-stub"
export TOVIMAR_WEB_SERVICE="$BUILD/tools/test-web-service/tovimar-test-web-service"
export TOVIMAR_UPDATER="$BUILD/app/services/tovimar-updater"
export TOVIMAR_E2E_ARTIFACTS="$ARTIFACTS"
export TOVIMAR_E2E_RECEIVER_ID=e2e-receiver-1
export TOVIMAR_E2E_RECEIVER_ADDRESS=$RECEIVER_ADDRESS
export TOVIMAR_E2E_RECEIVER_PORT=$port
export TOVIMAR_E2E_RECEIVER_LOG="$ARTIFACTS/receiver.log"
export NO_AT_BRIDGE=1 GTK_A11Y=none

# The session bus and, on it, the stand-in tray host; then the command.
cat >"$WORK/session.sh" <<'SESSION'
set -euo pipefail
"$TOVIMAR_TRAY_STUB" watch "$TOVIMAR_TRAY_ITEMS" >"$TOVIMAR_E2E_ARTIFACTS/tray-host.log" 2>&1 &
stub=$!
trap 'kill $stub 2>/dev/null || true; wait $stub 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    grep -q watching "$TOVIMAR_E2E_ARTIFACTS/tray-host.log" && break
    sleep 0.05
done
"$@"
SESSION
export TOVIMAR_TRAY_ITEMS="$WORK/tray-items"
cd "$HERE"
if [ "${TOVIMAR_E2E_WAYLAND:-}" = 1 ]; then
    bash "$WORK/session.sh" "$@"
else
    dbus-run-session -- bash "$WORK/session.sh" "$@"
fi
