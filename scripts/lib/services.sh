# The services the tests use, started for one run of scripts/test and stopped by their process ids:
#   - a virtual X screen (Xvfb, 1920x1080x24) with MIT-SHM, Composite, Damage, XFixes, RandR, X-Resource;
#     DISPLAY points at it;
#   - a PulseAudio sound server in user mode with a null sink, reached through an anonymous unix
#     socket (PULSE_SERVER).
# Nothing here listens on a network address.

SERVICE_PIDS=()
SERVICE_DIR=""

start_xvfb() {
    local fdfile="$SERVICE_DIR/xvfb.display"
    # -noreset: without it the server resets whenever its last client leaves, and a test that
    # connects at that moment is refused. The abstract "local" socket stays on: it is how another
    # Xvfb started with -displayfd (tests that need a server of their own) sees that this display
    # number is taken; without it that server takes the same number and removes our socket.
    Xvfb -displayfd 3 -noreset -screen 0 1920x1080x24 -nolisten tcp +extension Composite \
        +extension DAMAGE +extension RANDR 3>"$fdfile" >"$SERVICE_DIR/xvfb.log" 2>&1 &
    SERVICE_PIDS+=($!)
    for _ in $(seq 100); do
        [ -s "$fdfile" ] && break
        sleep 0.1
    done
    export DISPLAY=":$(head -n1 "$fdfile")"
    # The tests' desktop is this X screen, also when the run starts inside a Wayland session (the
    # capture would otherwise take the session's ScreenCast portal).
    unset WAYLAND_DISPLAY
    export XDG_SESSION_TYPE=x11
    for _ in $(seq 100); do
        xdpyinfo >/dev/null 2>&1 && break
        sleep 0.1
    done
    xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start"; cat "$SERVICE_DIR/xvfb.log"; return 1; }
    echo "Xvfb on $DISPLAY"
}

start_pulse() {
    export XDG_RUNTIME_DIR="$SERVICE_DIR/runtime"
    mkdir -p "$XDG_RUNTIME_DIR" "$SERVICE_DIR/pulse-home"
    chmod 700 "$XDG_RUNTIME_DIR"
    local socket="$SERVICE_DIR/pulse.socket"
    cat >"$SERVICE_DIR/pulse.pa" <<PA
load-module module-null-sink sink_name=tovimar_null rate=48000 channels=2
set-default-sink tovimar_null
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
PA
    HOME="$SERVICE_DIR/pulse-home" pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit \
        --use-pid-file=no --system=false -n -F "$SERVICE_DIR/pulse.pa" \
        >"$SERVICE_DIR/pulse.log" 2>&1 &
    SERVICE_PIDS+=($!)
    export PULSE_SERVER="unix:$socket"
    for _ in $(seq 100); do
        pactl info >/dev/null 2>&1 && break
        sleep 0.1
    done
    pactl info >/dev/null 2>&1 || { echo "PulseAudio did not start"; cat "$SERVICE_DIR/pulse.log"; return 1; }
    # The sound tests record what plays on this sink; without it they would hear nothing.
    pactl list short sinks 2>/dev/null | grep -q 'tovimar_null' ||
        { echo "PulseAudio has no null sink"; cat "$SERVICE_DIR/pulse.log"; return 1; }
    echo "PulseAudio on $PULSE_SERVER"
}

start_services() {
    SERVICE_DIR=$(mktemp -d /tmp/tovimar-services.XXXXXX)
    export TOVIMAR_SERVICE_DIR="$SERVICE_DIR"
    start_xvfb
    start_pulse
}

stop_services() {
    local pid
    for pid in "${SERVICE_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${SERVICE_PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    SERVICE_PIDS=()
    [ -n "$SERVICE_DIR" ] && rm -rf "$SERVICE_DIR"
}
