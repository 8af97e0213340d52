# A private two-host network for the discovery tests, so that mDNS never reaches a real network:
#
#   sender namespace  "tovimar-send-PID"   tv-send (10.213.7.1/24, IPv6 link-local)
#        system D-Bus of its own (unix socket in a temp dir) + avahi-daemon on tv-send only
#   receiver namespace "tovimar-recv-PID"  tv-recv (10.213.7.2/24, IPv6 link-local)
#        system D-Bus of its own + avahi-daemon on tv-recv only, where receivers announce themselves
#
# The two are joined by one veth pair and by nothing else. Avahi does not answer queries from its own
# host, which is why the receivers live in the second namespace. Each avahi-daemon runs in a mount
# namespace of its own with a tmpfs over /run (its pid file and socket sit at fixed paths there) and
# an empty folder over /etc/avahi/services (so no service of this machine is published).
#
# After netns_start these are set:
#   NETNS_SENDER, NETNS_RECEIVER          the namespace names
#   NETNS_SENDER_BUS, NETNS_RECEIVER_BUS  D-Bus addresses of the two system buses
#   NETNS_RECEIVER_EXEC                   a script that runs its arguments in the receiver namespace,
#                                         with that namespace's system bus
#   NETNS_RECEIVER_ADDRESS                the receiver side's IPv4 address
#   NETNS_SENDER_INTERFACE                the sender's end of the link (tv-send)
# netns_drop_ipv4 then takes the IPv4 addresses off both ends, leaving the two reachable over IPv6
# link-local addresses only. netns_stop ends the processes started here by their ids and deletes the
# namespaces.

NETNS_PIDS=()
NETNS_DIR=""
NETNS_SENDER=""
NETNS_RECEIVER=""
NETNS_SENDER_ADDRESS=10.213.7.1
NETNS_RECEIVER_ADDRESS=10.213.7.2
NETNS_SENDER_INTERFACE=tv-send

# netns_supported: succeeds when this shell may create network namespaces and has the daemons.
# On failure NETNS_UNSUPPORTED_REASON says why.
netns_supported() {
    NETNS_UNSUPPORTED_REASON=""
    local tool
    for tool in ip unshare avahi-daemon dbus-daemon dbus-send; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            NETNS_UNSUPPORTED_REASON="$tool is not installed"
            return 1
        fi
    done
    if [ "$(id -u)" -ne 0 ]; then
        NETNS_UNSUPPORTED_REASON="creating network namespaces needs root"
        return 1
    fi
    local probe="tovimar-probe-$$"
    if ! ip netns add "$probe" 2>/dev/null; then
        NETNS_UNSUPPORTED_REASON="ip netns add failed (no permission to create network namespaces?)"
        return 1
    fi
    ip netns del "$probe" 2>/dev/null || true
    return 0
}

# _netns_bus NAME NAMESPACE: starts a D-Bus daemon for NAME inside NAMESPACE; sets NETNS_BUS to its
# address.
_netns_bus() {
    local name=$1 ns=$2
    local socket="$NETNS_DIR/$name-bus.socket" config="$NETNS_DIR/$name-bus.conf"
    cat >"$config" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
    ip netns exec "$ns" dbus-daemon --config-file="$config" --nofork --nopidfile --nosyslog \
        >"$NETNS_DIR/$name-bus.log" 2>&1 &
    NETNS_PIDS+=($!)
    local _
    for _ in $(seq 100); do
        [ -S "$socket" ] && break
        sleep 0.05
    done
    if [ ! -S "$socket" ]; then
        echo "netns: the $name D-Bus did not start" >&2
        cat "$NETNS_DIR/$name-bus.log" >&2
        return 1
    fi
    NETNS_BUS="unix:path=$socket"
}

# _netns_avahi NAME NAMESPACE INTERFACE BUS: starts an avahi-daemon for NAME on INTERFACE only.
_netns_avahi() {
    local name=$1 ns=$2 interface=$3 bus=$4
    local config="$NETNS_DIR/$name-avahi.conf" services="$NETNS_DIR/$name-services"
    mkdir -p "$services"
    cat >"$config" <<CONF
[server]
host-name=tovimar-$name
domain-name=local
use-ipv4=yes
use-ipv6=yes
allow-interfaces=$interface
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-resolv-conf-dns-servers=no
[reflector]
enable-reflector=no
CONF
    ip netns exec "$ns" env DBUS_SYSTEM_BUS_ADDRESS="$bus" \
        unshare --mount --propagation private sh -c '
            mount -t tmpfs tovimar-avahi-run /run &&
            mount --bind "$1" /etc/avahi/services &&
            exec avahi-daemon --file="$2" --no-drop-root --no-chroot --no-rlimits --no-proc-title
        ' avahi "$services" "$config" >"$NETNS_DIR/$name-avahi.log" 2>&1 &
    NETNS_PIDS+=($!)
    local _
    for _ in $(seq 100); do
        if dbus-send --bus="$bus" --print-reply --dest=org.freedesktop.Avahi / \
            org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'; then
            return 0
        fi
        sleep 0.1
    done
    echo "netns: the $name avahi-daemon did not come up" >&2
    cat "$NETNS_DIR/$name-avahi.log" >&2
    return 1
}

netns_start() {
    NETNS_DIR=$(mktemp -d /tmp/tovimar-netns.XXXXXX)
    NETNS_SENDER="tovimar-send-$$"
    NETNS_RECEIVER="tovimar-recv-$$"
    ip netns add "$NETNS_SENDER"
    ip netns add "$NETNS_RECEIVER"
    ip -n "$NETNS_SENDER" link set lo up
    ip -n "$NETNS_RECEIVER" link set lo up
    ip -n "$NETNS_SENDER" link add tv-send type veth peer name tv-recv netns "$NETNS_RECEIVER"
    ip -n "$NETNS_SENDER" addr add "$NETNS_SENDER_ADDRESS/24" dev tv-send
    ip -n "$NETNS_RECEIVER" addr add "$NETNS_RECEIVER_ADDRESS/24" dev tv-recv
    ip -n "$NETNS_SENDER" link set tv-send up
    ip -n "$NETNS_RECEIVER" link set tv-recv up
    # mDNS leaves through the default multicast route; the veth is the only way out.
    ip -n "$NETNS_SENDER" route add 224.0.0.0/4 dev tv-send
    ip -n "$NETNS_RECEIVER" route add 224.0.0.0/4 dev tv-recv
    # IPv6 link-local addresses are usable once duplicate address detection is over.
    local _
    for _ in $(seq 50); do
        if ip -n "$NETNS_SENDER" -6 addr show dev tv-send scope link | grep -q 'inet6' &&
            ! ip -n "$NETNS_SENDER" -6 addr show dev tv-send | grep -q tentative &&
            ! ip -n "$NETNS_RECEIVER" -6 addr show dev tv-recv | grep -q tentative; then
            break
        fi
        sleep 0.1
    done

    _netns_bus sender "$NETNS_SENDER"
    NETNS_SENDER_BUS=$NETNS_BUS
    _netns_bus receiver "$NETNS_RECEIVER"
    NETNS_RECEIVER_BUS=$NETNS_BUS
    _netns_avahi sender "$NETNS_SENDER" tv-send "$NETNS_SENDER_BUS"
    _netns_avahi receiver "$NETNS_RECEIVER" tv-recv "$NETNS_RECEIVER_BUS"

    NETNS_RECEIVER_EXEC="$NETNS_DIR/in-receiver"
    cat >"$NETNS_RECEIVER_EXEC" <<SCRIPT
#!/bin/sh
# Runs its arguments in the receiver namespace, with that namespace's system bus.
exec ip netns exec "$NETNS_RECEIVER" env DBUS_SYSTEM_BUS_ADDRESS="$NETNS_RECEIVER_BUS" "\$@"
SCRIPT
    chmod +x "$NETNS_RECEIVER_EXEC"
}

# netns_drop_ipv4: removes the IPv4 addresses of both ends (each avahi-daemon follows at once and
# goes on over IPv6 alone); fails when an IPv4 address is left.
netns_drop_ipv4() {
    ip -n "$NETNS_SENDER" addr del "$NETNS_SENDER_ADDRESS/24" dev "$NETNS_SENDER_INTERFACE"
    ip -n "$NETNS_RECEIVER" addr del "$NETNS_RECEIVER_ADDRESS/24" dev tv-recv
    if [ -n "$(ip -n "$NETNS_SENDER" -4 addr show dev "$NETNS_SENDER_INTERFACE")" ] ||
        [ -n "$(ip -n "$NETNS_RECEIVER" -4 addr show dev tv-recv)" ]; then
        echo "netns: an IPv4 address is left on the link" >&2
        return 1
    fi
    NETNS_RECEIVER_ADDRESS=""
}

netns_stop() {
    local pid
    for pid in "${NETNS_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${NETNS_PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    NETNS_PIDS=()
    [ -n "$NETNS_SENDER" ] && ip netns del "$NETNS_SENDER" 2>/dev/null || true
    [ -n "$NETNS_RECEIVER" ] && ip netns del "$NETNS_RECEIVER" 2>/dev/null || true
    [ -n "$NETNS_DIR" ] && rm -rf "$NETNS_DIR"
    NETNS_DIR=""
}

# netns_run_e2e BUILD ARTIFACTS: the desktop's end-to-end tests (app/shell/e2e/run-e2e.sh) on the sender
# side of the network netns_start made, with that side's system bus, and told how to start the receiver
# double on the other side and where to find it.
netns_run_e2e() {
    local build=$1 artifacts=$2
    echo "private network: sender $NETNS_SENDER, receiver $NETNS_RECEIVER"
    ip netns exec "$NETNS_SENDER" env \
        DBUS_SYSTEM_BUS_ADDRESS="$NETNS_SENDER_BUS" \
        TOVIMAR_E2E_RECEIVER_EXEC="$NETNS_RECEIVER_EXEC" \
        TOVIMAR_E2E_RECEIVER_ADDRESS="$NETNS_RECEIVER_ADDRESS" \
        "$ROOT/app/shell/e2e/run-e2e.sh" "$build" "$artifacts"
}
