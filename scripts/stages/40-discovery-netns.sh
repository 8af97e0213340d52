#!/usr/bin/env bash
# The tests labelled netns (receiver discovery over real mDNS, then a cast to a receiver reachable
# only at its IPv6 link-local address), run from the normal build inside a private network of two
# namespaces (scripts/lib/netns.sh), so that nothing reaches a real network.
# Where namespaces cannot be created the stage says so and skips these tests; it does not pass them.
set -euo pipefail
. "$ROOT/scripts/lib/cmake.sh"
. "$ROOT/scripts/lib/netns.sh"

if ! netns_supported; then
    echo "SKIPPED: the netns tests were not run: $NETNS_UNSUPPORTED_REASON"
    exit 0
fi

build_normal

trap netns_stop EXIT
trap 'exit 130' INT TERM
netns_start
echo "private network: sender $NETNS_SENDER, receiver $NETNS_RECEIVER"

# One test at a time: the tests share the receiver namespace and each expects to see only its own
# receivers come and go. The link-local cast comes last, on its own network.
ip netns exec "$NETNS_SENDER" env \
    DBUS_SYSTEM_BUS_ADDRESS="$NETNS_SENDER_BUS" \
    TOVIMAR_NETNS_RECEIVER_EXEC="$NETNS_RECEIVER_EXEC" \
    TOVIMAR_NETNS_RECEIVER_ADDRESS="$NETNS_RECEIVER_ADDRESS" \
    TOVIMAR_NETNS_RECEIVER_BUS="$NETNS_RECEIVER_BUS" \
    ctest --test-dir "$ROOT/build/normal" --output-on-failure -j 1 --timeout 300 -L netns \
    -E '^LinkLocalCast\.'

# IPv6 only: with IPv4 gone from both ends, a receiver is found and cast to at its link-local
# address alone.
netns_drop_ipv4
echo "private network: IPv4 removed, IPv6 link-local only"
ip netns exec "$NETNS_SENDER" env \
    DBUS_SYSTEM_BUS_ADDRESS="$NETNS_SENDER_BUS" \
    TOVIMAR_NETNS_RECEIVER_EXEC="$NETNS_RECEIVER_EXEC" \
    TOVIMAR_NETNS_IPV6_ONLY=1 \
    TOVIMAR_NETNS_SENDER_INTERFACE="$NETNS_SENDER_INTERFACE" \
    ctest --test-dir "$ROOT/build/normal" --output-on-failure -j 1 --timeout 300 -L netns \
    -R '^LinkLocalCast\.'
