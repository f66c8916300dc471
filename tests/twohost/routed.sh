# A routed path for the two-host tests that need a router between the
# hosts: the server host, a router and the client host in namespaces of
# their own, joined by two veth pairs, with static neighbours so that no
# discovery runs while a test measures. Sourced after hosts.sh; the caller
# sets SERVER_ADDR, CLIENT_ADDR, ROUTER_TO_SERVER and ROUTER_TO_CLIENT in
# TWOHOST_FAMILY's family, and everything is torn down with the namespaces
# by hosts.sh on every exit path. bash only.

ROUTER_SERVER_IF=veth-rs
ROUTER_CLIENT_IF=veth-rc

mac_of() { ip -n "$1" -br link show "$2" | awk '{print $3}'; }

# create_routed_path [MTU]: the three hosts; MTU, where given, on the link
# between the router and the server (the client's link keeps 1500), so
# that a datagram can be longer than the path yet fit its sender's link.
# Sets SERVER_NS, CLIENT_NS, ROUTER_NS and WORK (with server/ and client/).
create_routed_path() {
    local server_mtu=${1:-1500}
    trap twohost_teardown EXIT
    trap 'twohost_on_signal 2' INT
    trap 'twohost_on_signal 15' TERM
    local tag="pt-$TEST_NAME-$$" ns
    SERVER_NS="$tag-srv"
    CLIENT_NS="$tag-cli"
    ROUTER_NS="$tag-rtr"
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/twohost.XXXXXX") || fail "cannot make a temporary folder"
    mkdir "$WORK/server" "$WORK/client"
    for ns in "$SERVER_NS" "$ROUTER_NS" "$CLIENT_NS"; do
        ip netns add "$ns" 2>"$WORK/ns.err" || skip "cannot create network namespaces: $(cat "$WORK/ns.err")"
        twohost_made_ns+=("$ns")
    done
    ip link add "$SERVER_IF" netns "$SERVER_NS" mtu "$server_mtu" type veth peer name "$ROUTER_SERVER_IF" \
        netns "$ROUTER_NS" mtu "$server_mtu" 2>"$WORK/ns.err" ||
        skip "cannot create a veth pair: $(cat "$WORK/ns.err")"
    ip link add "$ROUTER_CLIENT_IF" netns "$ROUTER_NS" mtu 1500 type veth peer name "$CLIENT_IF" \
        netns "$CLIENT_NS" mtu 1500 2>"$WORK/ns.err" || skip "cannot create a veth pair: $(cat "$WORK/ns.err")"

    local server_mac client_mac rs_mac rc_mac
    server_mac=$(mac_of "$SERVER_NS" "$SERVER_IF")
    client_mac=$(mac_of "$CLIENT_NS" "$CLIENT_IF")
    rs_mac=$(mac_of "$ROUTER_NS" "$ROUTER_SERVER_IF")
    rc_mac=$(mac_of "$ROUTER_NS" "$ROUTER_CLIENT_IF")
    twohost_host_up "$SERVER_NS" "$SERVER_IF" "$SERVER_ADDR" "$ROUTER_TO_SERVER" "$rs_mac"
    twohost_host_up "$CLIENT_NS" "$CLIENT_IF" "$CLIENT_ADDR" "$ROUTER_TO_CLIENT" "$rc_mac"
    ip -n "$SERVER_NS" -"$TWOHOST_FAMILY" route add default via "$ROUTER_TO_SERVER" &&
        ip -n "$CLIENT_NS" -"$TWOHOST_FAMILY" route add default via "$ROUTER_TO_CLIENT" ||
        fail "cannot route the hosts through the router"
    ip -n "$ROUTER_NS" link set lo up && router_addresses &&
        ip -n "$ROUTER_NS" link set "$ROUTER_SERVER_IF" up &&
        ip -n "$ROUTER_NS" link set "$ROUTER_CLIENT_IF" up &&
        ip -n "$ROUTER_NS" neigh replace "$SERVER_ADDR" lladdr "$server_mac" dev "$ROUTER_SERVER_IF" nud permanent &&
        ip -n "$ROUTER_NS" neigh replace "$CLIENT_ADDR" lladdr "$client_mac" dev "$ROUTER_CLIENT_IF" nud permanent ||
        fail "cannot configure the router"
}

# The router's two addresses and its forwarding. IPv6 goes without
# duplicate-address detection, router solicitations or link-local
# addresses, none of which a test's fixed hosts need and all of which
# would put frames of their own on the links.
router_addresses() {
    if [ "$TWOHOST_FAMILY" = 4 ]; then
        ip -n "$ROUTER_NS" addr add "$ROUTER_TO_SERVER/24" dev "$ROUTER_SERVER_IF" &&
            ip -n "$ROUTER_NS" addr add "$ROUTER_TO_CLIENT/24" dev "$ROUTER_CLIENT_IF" &&
            ip netns exec "$ROUTER_NS" sysctl -qw net.ipv4.ip_forward=1
        return
    fi
    ip netns exec "$ROUTER_NS" sh -c 'for c in all default; do
            for s in accept_dad=0 dad_transmits=0 router_solicitations=0 accept_ra=0 forwarding=1; do
                echo "${s#*=}" >"/proc/sys/net/ipv6/conf/$c/${s%=*}" || exit 1
            done; done' &&
        ip -n "$ROUTER_NS" link set "$ROUTER_SERVER_IF" addrgenmode none &&
        ip -n "$ROUTER_NS" link set "$ROUTER_CLIENT_IF" addrgenmode none &&
        ip -n "$ROUTER_NS" addr add "$ROUTER_TO_SERVER/64" dev "$ROUTER_SERVER_IF" nodad &&
        ip -n "$ROUTER_NS" addr add "$ROUTER_TO_CLIENT/64" dev "$ROUTER_CLIENT_IF" nodad
}
