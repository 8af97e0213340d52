# A headless Wayland session for the tests that cast through the ScreenCast portal, started for one
# stage and stopped by the process ids it started:
#   - sway (headless backend, pixman renderer, one output HEADLESS-1 of WAYLAND_RESOLUTION, 1280x720
#     unless the caller sets another, at WAYLAND_REFRESH Hz when set, no XWayland), run
#     alone as an unprivileged user (sway refuses root) in a 0700 runtime folder of its own, its
#     socket linked into the runtime folder everything else uses;
#   - a private session bus with no service files (nothing is activated behind our back: the
#     document portal would mount FUSE in the runtime folder);
#   - pipewire, wireplumber, pipewire-pulse (the PulseAudio API on PipeWire), xdg-permission-store,
#     xdg-desktop-portal-wlr (its output chooser is a script that logs each call; at most
#     WAYLAND_MAX_FPS copies a second, 60 unless the caller sets another, 0 for no limit) and
#     xdg-desktop-portal, each waited for before the next starts.
# Nothing here listens on a network address.
#
# wayland_start [PRELOAD]: starts it all; PRELOAD, when given, is a library preloaded into
# xdg-desktop-portal-wlr (tools/wayland-session: Debian 12's release needs it without a GPU).
# Afterwards the client environment is exported (XDG_RUNTIME_DIR, WAYLAND_DISPLAY,
# DBUS_SESSION_BUS_ADDRESS, PULSE_SERVER, XDG_CURRENT_DESKTOP=sway, XDG_SESSION_TYPE=wayland,
# GDK_BACKEND=wayland, DISPLAY unset) and:
#   SWAYSOCK                           sway's IPC socket, for swaymsg
#   WAYLAND_SWAY_PID                   the compositor's process id (not exported)
#   TOVIMAR_WAYLAND_DIR                the session's folder (logs: *.log there)
#   TOVIMAR_WAYLAND_CHOOSER_LOG        one line per output selection the portal ran
#   TOVIMAR_WAYLAND_CHOOSER_DECLINE    while this file exists, a selection is declined (as a person
#                                      who cancels the system's dialog)
#   TOVIMAR_WAYLAND_CHOOSER_HOLD       while this file exists, a selection waits (as a person who
#                                      leaves the dialog open); each waiting selection first adds a
#                                      line "asked" to it
#   TOVIMAR_WAYLAND_SERVICE            a command (scripts/lib/wayland-service.sh) that stops or
#                                      starts the portal or its backend in this session by process
#                                      id: `"$TOVIMAR_WAYLAND_SERVICE" stop|start portal|portal-wlr`
#                                      (see wayland_service below); a test that stops one starts it
#                                      again, so the tests after it find the session whole
# wayland_colour_window PROGRAM starts a window of known colours that keeps moving (see below);
# while the file colour-window.still exists in TOVIMAR_WAYLAND_DIR it stands still, and with it the
# whole output (a desktop where nothing moves).
# wayland_stop ends what wayland_start started, by process id, and removes its folders.

WAYLAND_PIDS=()
WAYLAND_DIR=""
WAYLAND_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WAYLAND_SWAY_DIR=""
WAYLAND_OUTPUT=HEADLESS-1
# The output's size; a caller may set another before wayland_start (the benchmark draws 1080p).
WAYLAND_RESOLUTION=${WAYLAND_RESOLUTION:-1280x720}
# The output's refresh in Hz; empty: the headless output's own, nominally 60 Hz. (wlroots' headless
# output waits a whole number of milliseconds after each frame it draws, 16 at 60 Hz, so it draws
# fewer frames a second than that.)
WAYLAND_REFRESH=${WAYLAND_REFRESH:-}
# The portal backend's limit on the copies of the output it makes a second; empty or 0: none.
WAYLAND_MAX_FPS=${WAYLAND_MAX_FPS-60}

# _wayland_wait WHAT COMMAND...: runs COMMAND until it succeeds (10 s at most).
_wayland_wait() {
    local what=$1
    shift
    local _
    for _ in $(seq 200); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    echo "wayland: $what did not come up; the session's logs:" >&2
    tail -n 20 "$WAYLAND_DIR"/*.log >&2 || true
    return 1
}

# _wayland_service NAME COMMAND...: starts COMMAND in the background with the services' environment,
# its output in NAME.log.
_wayland_service() {
    local name=$1
    shift
    env HOME="$WAYLAND_DIR/home" XDG_CONFIG_HOME="$WAYLAND_DIR/home/.config" \
        XDG_DATA_HOME="$WAYLAND_DIR/home/.local/share" XDG_STATE_HOME="$WAYLAND_DIR/home/.local/state" \
        DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WAYLAND_DIR/no-system-bus" \
        "$@" >"$WAYLAND_DIR/$name.log" 2>&1 &
    WAYLAND_PIDS+=($!)
}

# The portal and its backend, which tests stop and start again by process id (wayland_service).
# Their process ids are kept in NAME.pid in the session's folder; each runs in a session of its
# own, so it outlives the test that started it again and is ended by wayland_stop.
WAYLAND_PORTAL_SERVICES=(portal portal-wlr)

_wayland_portal_service_command() {
    case "$1" in
    portal-wlr)
        local preload
        preload=$(cat "$WAYLAND_DIR/portal-wlr.preload")
        echo "env ${preload:+LD_PRELOAD=$preload} /usr/libexec/xdg-desktop-portal-wlr --config $WAYLAND_DIR/xdpw.conf --loglevel INFO"
        ;;
    portal) echo "/usr/libexec/xdg-desktop-portal --replace" ;;
    *) return 1 ;;
    esac
}

_wayland_pid_running() {
    [ -e "/proc/$1" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null
}

# wayland_service start|stop NAME: starts the portal (portal) or its backend (portal-wlr) and waits
# until it is on the bus (the portal: until its ScreenCast interface answers), or ends it by the
# process id it was started with and waits until it is gone. WAYLAND_DIR is the session's folder.
wayland_service() {
    local action=$1 name=$2 pid_file="$WAYLAND_DIR/$2.pid" command pid
    command=$(_wayland_portal_service_command "$name") || {
        echo "wayland: no service $name" >&2
        return 1
    }
    case "$action" in
    start)
        # shellcheck disable=SC2086 # the command's words (paths without spaces, mktemp's)
        env HOME="$WAYLAND_DIR/home" XDG_CONFIG_HOME="$WAYLAND_DIR/home/.config" \
            XDG_DATA_HOME="$WAYLAND_DIR/home/.local/share" XDG_STATE_HOME="$WAYLAND_DIR/home/.local/state" \
            DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WAYLAND_DIR/no-system-bus" \
            setsid $command >>"$WAYLAND_DIR/$name.log" 2>&1 </dev/null &
        echo $! >"$pid_file"
        if [ "$name" = portal ]; then
            _wayland_wait "xdg-desktop-portal's ScreenCast" _wayland_screencast_version
        else
            _wayland_wait "xdg-desktop-portal-wlr" _wayland_has_bus_name org.freedesktop.impl.portal.desktop.wlr
        fi
        ;;
    stop)
        [ -s "$pid_file" ] || return 0
        pid=$(cat "$pid_file")
        kill "$pid" 2>/dev/null || true
        local _
        for _ in $(seq 200); do
            _wayland_pid_running "$pid" || break
            sleep 0.05
        done
        if _wayland_pid_running "$pid"; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
        rm -f "$pid_file"
        ;;
    *)
        echo "wayland: wayland_service start|stop NAME" >&2
        return 1
        ;;
    esac
}

_wayland_has_bus_name() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}

_wayland_screencast_version() {
    dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop \
        /org/freedesktop/portal/desktop org.freedesktop.DBus.Properties.Get \
        string:org.freedesktop.portal.ScreenCast string:version | grep -q 'uint32'
}

_wayland_sway() {
    WAYLAND_SWAY_DIR=$(mktemp -d /tmp/tovimar-sway.XXXXXX)
    local mode="resolution $WAYLAND_RESOLUTION"
    if [ -n "$WAYLAND_REFRESH" ]; then
        mode="mode --custom $WAYLAND_RESOLUTION@${WAYLAND_REFRESH}Hz"
    fi
    cat >"$WAYLAND_SWAY_DIR/config" <<CONF
xwayland disable
output $WAYLAND_OUTPUT $mode position 0 0 background #303030 solid_color
default_border none
# The colour window the casting tests look for floats at a known place above the program.
for_window [app_id="tovimar-colour-window"] floating enable, resize set 480 360, move position 760 320
CONF
    chown -R nobody:nogroup "$WAYLAND_SWAY_DIR"
    chmod 700 "$WAYLAND_SWAY_DIR"
    env -i PATH="$PATH" HOME="$WAYLAND_SWAY_DIR" XDG_RUNTIME_DIR="$WAYLAND_SWAY_DIR" \
        WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 WLR_HEADLESS_OUTPUTS=1 \
        setpriv --reuid=nobody --regid=nogroup --clear-groups \
        sway --config "$WAYLAND_SWAY_DIR/config" >"$WAYLAND_DIR/sway.log" 2>&1 &
    WAYLAND_SWAY_PID=$!
    WAYLAND_PIDS+=($WAYLAND_SWAY_PID)
    local socket="" _
    for _ in $(seq 200); do
        socket=$(find "$WAYLAND_SWAY_DIR" -maxdepth 1 -name 'wayland-[0-9]*' -type s -printf '%f\n' | head -n1)
        [ -n "$socket" ] && break
        sleep 0.05
    done
    if [ -z "$socket" ]; then
        echo "wayland: sway made no socket" >&2
        cat "$WAYLAND_DIR/sway.log" >&2
        return 1
    fi
    ln -s "$WAYLAND_SWAY_DIR/$socket" "$XDG_RUNTIME_DIR/$socket"
    export WAYLAND_DISPLAY=$socket
    for _ in $(seq 200); do
        SWAYSOCK=$(find "$WAYLAND_SWAY_DIR" -maxdepth 1 -name 'sway-ipc.*.sock' -type s | head -n1)
        [ -n "$SWAYSOCK" ] && break
        sleep 0.05
    done
    export SWAYSOCK
    _wayland_wait "sway's output $WAYLAND_OUTPUT" sh -c "swaymsg -t get_outputs | grep -q '\"$WAYLAND_OUTPUT\"'"
}

_wayland_bus() {
    mkdir -p "$WAYLAND_DIR/no-services"
    cat >"$WAYLAND_DIR/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$XDG_RUNTIME_DIR/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$WAYLAND_DIR/no-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    dbus-daemon --config-file="$WAYLAND_DIR/bus.conf" --nofork --nopidfile --nosyslog \
        >"$WAYLAND_DIR/bus.log" 2>&1 &
    WAYLAND_PIDS+=($!)
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
    _wayland_wait "the session bus" dbus-send --session --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.ListNames
}

_wayland_portal_config() {
    export TOVIMAR_WAYLAND_CHOOSER_LOG="$WAYLAND_DIR/chooser.log"
    export TOVIMAR_WAYLAND_CHOOSER_DECLINE="$WAYLAND_DIR/chooser.decline"
    export TOVIMAR_WAYLAND_CHOOSER_HOLD="$WAYLAND_DIR/chooser.hold"
    : >"$TOVIMAR_WAYLAND_CHOOSER_LOG"
    # The portal's chooser gets the outputs on its input, one a line, and answers with one (or with
    # nothing, which declines).
    cat >"$WAYLAND_DIR/chooser.sh" <<SCRIPT
#!/bin/sh
outputs=\$(cat)
if [ -e "$TOVIMAR_WAYLAND_CHOOSER_HOLD" ]; then
    echo asked >>"$TOVIMAR_WAYLAND_CHOOSER_HOLD"
    while [ -e "$TOVIMAR_WAYLAND_CHOOSER_HOLD" ]; do sleep 0.05; done
fi
if [ -e "$TOVIMAR_WAYLAND_CHOOSER_DECLINE" ]; then
    echo "\$(date +%s.%N) declined" >>"$TOVIMAR_WAYLAND_CHOOSER_LOG"
    exit 0
fi
choice=\$(printf '%s\n' "\$outputs" | head -n1)
echo "\$(date +%s.%N) chose \$choice" >>"$TOVIMAR_WAYLAND_CHOOSER_LOG"
printf '%s\n' "\$choice"
SCRIPT
    chmod +x "$WAYLAND_DIR/chooser.sh"
    cat >"$WAYLAND_DIR/xdpw.conf" <<CONF
[screencast]
output_name=$WAYLAND_OUTPUT
chooser_type=dmenu
chooser_cmd=$WAYLAND_DIR/chooser.sh
CONF
    if [ "${WAYLAND_MAX_FPS:-0}" != 0 ]; then
        echo "max_fps=$WAYLAND_MAX_FPS" >>"$WAYLAND_DIR/xdpw.conf"
    fi
}

wayland_start() {
    local preload=${1:-}
    WAYLAND_DIR=$(mktemp -d /tmp/tovimar-wayland.XXXXXX)
    export TOVIMAR_WAYLAND_DIR="$WAYLAND_DIR"
    export XDG_RUNTIME_DIR="$WAYLAND_DIR/runtime"
    mkdir -p "$XDG_RUNTIME_DIR" "$WAYLAND_DIR/home"
    chmod 700 "$XDG_RUNTIME_DIR"
    unset DISPLAY WAYLAND_SOCKET
    export XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland GDK_BACKEND=wayland

    _wayland_sway
    _wayland_bus
    _wayland_service pipewire pipewire
    _wayland_wait "pipewire" test -S "$XDG_RUNTIME_DIR/pipewire-0"
    _wayland_service wireplumber wireplumber
    _wayland_wait "wireplumber" sh -c 'timeout 2 pw-metadata -n default 2>/dev/null | grep -q "Found \"default\""'
    _wayland_service pipewire-pulse pipewire-pulse
    export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
    _wayland_wait "pipewire-pulse" pactl info
    _wayland_service permission-store /usr/libexec/xdg-permission-store --replace
    _wayland_wait "xdg-permission-store" _wayland_has_bus_name org.freedesktop.impl.portal.PermissionStore
    _wayland_portal_config
    echo "$preload" >"$WAYLAND_DIR/portal-wlr.preload"
    export TOVIMAR_WAYLAND_SERVICE="$WAYLAND_LIB_DIR/wayland-service.sh"
    wayland_service start portal-wlr
    wayland_service start portal
    echo "Wayland session on $WAYLAND_DISPLAY (runtime $XDG_RUNTIME_DIR)"
}

# wayland_colour_window PROGRAM: starts tools/wayland-session's tovimar-colour-window (PROGRAM) in the
# session and waits until it has drawn itself; its process id is in WAYLAND_COLOUR_WINDOW_PID (it is
# also ended by wayland_stop).
wayland_colour_window() {
    "$1" >"$WAYLAND_DIR/colour-window.log" 2>&1 &
    WAYLAND_COLOUR_WINDOW_PID=$!
    WAYLAND_PIDS+=($WAYLAND_COLOUR_WINDOW_PID)
    _wayland_wait "the colour window" grep -q shown "$WAYLAND_DIR/colour-window.log"
}

wayland_stop() {
    local pid name
    # The portal and its clients first, sway last.
    if [ -n "$WAYLAND_DIR" ]; then
        for name in "${WAYLAND_PORTAL_SERVICES[@]}"; do
            wayland_service stop "$name"
        done
    fi
    local count=${#WAYLAND_PIDS[@]} i
    for ((i = count - 1; i >= 0; i--)); do
        kill "${WAYLAND_PIDS[$i]}" 2>/dev/null || true
    done
    for pid in "${WAYLAND_PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    WAYLAND_PIDS=()
    [ -n "$WAYLAND_DIR" ] && rm -rf "$WAYLAND_DIR"
    [ -n "$WAYLAND_SWAY_DIR" ] && rm -rf "$WAYLAND_SWAY_DIR"
    WAYLAND_DIR=""
    WAYLAND_SWAY_DIR=""
}
