# Two test hosts on this machine, for tests that measure across a real
# network path: a server host and a client host, each a Linux network
# namespace, joined by a veth pair and addressed from 198.18.0.0/15, the
# range set aside for benchmarking networks (over IPv6, from the
# documentation prefix). Sourced by the test scripts; bash only.
#
# Each host resolves the machine's host name to its own address
# (/etc/netns/<host>/hosts, which `ip netns exec` mounts over /etc/hosts),
# so pulsehub and pulsetap bind their host's address through the ordinary
# name lookup. The veth pair is created inside the namespaces and so never
# appears among the machine's own interfaces; nothing outside the two
# namespaces, /etc/netns/<host> and a temporary folder is changed, and all
# of it goes away on every exit path.
#
# After twohost_create:
#   SERVER_NS CLIENT_NS      namespace names, unique to this run
#   SERVER_IF CLIENT_IF      the veth ends inside them
#   SERVER_ADDR CLIENT_ADDR  their addresses
#   WORK                     temporary folder; WORK/server and WORK/client
#                            are the two programs' working folders

# TWOHOST_FAMILY=6 in the environment runs the same test over IPv6: the
# hosts are addressed from the documentation prefix 2001:db8::/32, and
# FAMILY_OPTION (-6) goes before the programs' other arguments.
TWOHOST_FAMILY=${TWOHOST_FAMILY:-4}
if [ "$TWOHOST_FAMILY" = 6 ]; then
    SERVER_ADDR=2001:db8::1
    CLIENT_ADDR=2001:db8::2
    FAMILY_OPTION=(-6)
    TEST_NAME=$TEST_NAME-ipv6
else
    SERVER_ADDR=198.18.0.1
    CLIENT_ADDR=198.18.0.2
    FAMILY_OPTION=()
fi
SERVER_IF=veth-srv
CLIENT_IF=veth-cli

twohost_made_ns=()
twohost_made_etc=()
declare -A twohost_output  # pid of a start_on job -> its output file

# say, fail and skip (status 77), as every test script has them.
. "${BASH_SOURCE[0]%/*}/../lib/script.sh" || exit 1

# Absolute path of a program given on the command line, since the programs
# run in their host's working folder.
program() {
    [ -f "$1" ] && [ -x "$1" ] || return 1
    realpath "$1"
}

# Checks what the hosts need; reports the test skipped when it is missing.
twohost_require() {
    [ "$(id -u)" -eq 0 ] || skip "needs root to create network namespaces"
    command -v ip >/dev/null 2>&1 || skip "needs ip from iproute2"
    command -v timeout >/dev/null 2>&1 || skip "needs timeout from coreutils"
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || skip "needs $tool"
    done
}

twohost_teardown() {
    local pid ns dir
    # Only this shell's own background jobs that have not been waited for:
    # their pids cannot have been given to anyone else yet.
    for pid in $(jobs -p); do
        kill -TERM "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    # Deleting a namespace takes the veth end inside it, and with it the
    # pair, along.
    for ns in "${twohost_made_ns[@]}"; do
        ip netns del "$ns" 2>/dev/null
    done
    for dir in "${twohost_made_etc[@]}"; do
        rm -rf "$dir"
    done
    # Left only when empty, so a concurrent run's folder is never touched.
    rmdir /etc/netns 2>/dev/null
    [ -n "${WORK:-}" ] && rm -rf "$WORK"
    return 0
}

twohost_on_signal() {
    trap - EXIT
    twohost_teardown
    exit $((128 + $1))
}

# Writes /etc/netns/<ns>/hosts mapping the machine's host name to `addr`.
# mkdir is retried because a concurrent run's teardown may remove an empty
# /etc/netns between the two steps of mkdir -p.
twohost_hosts_file() {
    local ns=$1 addr=$2 dir=/etc/netns/$1 try
    twohost_made_etc+=("$dir")
    for try in 1 2 3; do
        mkdir -p "$dir" 2>/dev/null && break
    done
    printf '127.0.0.1\tlocalhost\n%s\t%s\n' "$addr" "$(hostname)" >"$dir/hosts" ||
        fail "cannot write $dir/hosts"
}

# Brings one host up: the address, a permanent neighbour entry for the
# peer so no address resolution precedes or competes with the first
# datagram, and the hosts file. Over IPv4 the host has no IPv6 at all (its
# router and neighbour solicitations would be the only traffic besides the
# measurement); over IPv6 it has no link-local address, sends no router
# solicitations and takes its address without duplicate detection, which
# would hold the address back for a second.
twohost_host_up() {
    local ns=$1 dev=$2 addr=$3 peer_addr=$4 peer_mac=$5
    if [ "$TWOHOST_FAMILY" = 6 ]; then
        ip netns exec "$ns" sh -c 'for c in all default; do
            for s in accept_dad=0 dad_transmits=0 router_solicitations=0 accept_ra=0; do
                echo "${s#*=}" >"/proc/sys/net/ipv6/conf/$c/${s%=*}" || exit 1
            done; done' &&
            ip -n "$ns" link set "$dev" addrgenmode none &&
            ip -n "$ns" link set lo up &&
            ip -n "$ns" addr add "$addr/64" dev "$dev" nodad &&
            ip -n "$ns" link set "$dev" up &&
            ip -n "$ns" neigh replace "$peer_addr" lladdr "$peer_mac" dev "$dev" nud permanent ||
            fail "cannot configure $dev in $ns for IPv6"
    else
        ip netns exec "$ns" sh -c 'for f in /proc/sys/net/ipv6/conf/all/disable_ipv6 \
            /proc/sys/net/ipv6/conf/default/disable_ipv6; do [ -e "$f" ] && echo 1 >"$f"; done; true'
        ip -n "$ns" link set lo up &&
            ip -n "$ns" addr add "$addr/24" dev "$dev" &&
            ip -n "$ns" link set "$dev" up &&
            ip -n "$ns" neigh replace "$peer_addr" lladdr "$peer_mac" dev "$dev" nud permanent ||
            fail "cannot configure $dev in $ns"
    fi
    twohost_hosts_file "$ns" "$addr"
    local seen
    seen=$(ip netns exec "$ns" getent "ahostsv$TWOHOST_FAMILY" "$(hostname)" | awk 'NR==1{print $1}')
    [ "$seen" = "$addr" ] || fail "in $ns the host name resolves to '$seen', not $addr"
}

twohost_create() {
    trap twohost_teardown EXIT
    trap 'twohost_on_signal 2' INT
    trap 'twohost_on_signal 15' TERM
    local tag="pt-$TEST_NAME-$$"
    SERVER_NS="$tag-srv"
    CLIENT_NS="$tag-cli"
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/twohost.XXXXXX") || fail "cannot make a temporary folder"
    mkdir "$WORK/server" "$WORK/client"

    ip netns add "$SERVER_NS" 2>"$WORK/ns.err" ||
        skip "cannot create network namespaces: $(cat "$WORK/ns.err")"
    twohost_made_ns+=("$SERVER_NS")
    ip netns add "$CLIENT_NS" 2>"$WORK/ns.err" ||
        skip "cannot create network namespaces: $(cat "$WORK/ns.err")"
    twohost_made_ns+=("$CLIENT_NS")
    ip link add "$SERVER_IF" netns "$SERVER_NS" type veth peer name "$CLIENT_IF" \
        netns "$CLIENT_NS" 2>"$WORK/ns.err" ||
        skip "cannot create a veth pair: $(cat "$WORK/ns.err")"

    local server_mac client_mac
    server_mac=$(ip -n "$SERVER_NS" -br link show "$SERVER_IF" | awk '{print $3}')
    client_mac=$(ip -n "$CLIENT_NS" -br link show "$CLIENT_IF" | awk '{print $3}')
    twohost_host_up "$SERVER_NS" "$SERVER_IF" "$SERVER_ADDR" "$CLIENT_ADDR" "$client_mac"
    twohost_host_up "$CLIENT_NS" "$CLIENT_IF" "$CLIENT_ADDR" "$SERVER_ADDR" "$server_mac"
}

# third_host_create: a third host that hangs off the server host on a
# network of its own (198.18.1.0/24) and reaches the server's address
# through it. Sets THIRD_NS and THIRD_ADDR; WORK/third is its folder.
third_host_create() {
    THIRD_NS="${SERVER_NS%-srv}-3rd"
    THIRD_ADDR=198.18.1.2
    ip netns add "$THIRD_NS" || fail "cannot create a third namespace"
    twohost_made_ns+=("$THIRD_NS")
    ip link add veth-3rd netns "$THIRD_NS" type veth peer name veth-srv3 netns "$SERVER_NS" ||
        fail "cannot create the third host's veth pair"
    ip -n "$SERVER_NS" addr add 198.18.1.1/24 dev veth-srv3 &&
        ip -n "$SERVER_NS" link set veth-srv3 up &&
        ip -n "$THIRD_NS" link set lo up &&
        ip -n "$THIRD_NS" addr add "$THIRD_ADDR/24" dev veth-3rd &&
        ip -n "$THIRD_NS" link set veth-3rd up &&
        ip -n "$THIRD_NS" route add 198.18.0.0/24 via 198.18.1.1 ||
        fail "cannot configure the third host"
    mkdir "$WORK/third"
}

# resolve_name_to HOST ADDR...: from now on the machine's host name
# resolves on HOST ("server" or "client") to these addresses, in order.
resolve_name_to() {
    local file=/etc/netns/$(host_ns $1)/hosts addr
    shift
    printf '127.0.0.1\tlocalhost\n' >"$file"
    for addr in "$@"; do printf '%s\t%s\n' "$addr" "$(hostname)" >>"$file"; done
}

# The namespace of `server` or `client`.
host_ns() { if [ "$1" = server ]; then echo "$SERVER_NS"; else echo "$CLIENT_NS"; fi; }

# run_on HOST SECONDS CMD...: runs CMD on that host ("server" or
# "client"), in its working folder, ended after SECONDS at the latest.
run_on() {
    local host=$1 seconds=$2
    shift 2
    timeout -k 5 "$seconds" ip netns exec "$(host_ns $host)" env -C "$WORK/$host" "$@"
}

# start_on HOST SECONDS OUTPUT CMD...: as run_on, in the background with
# stdout and stderr to OUTPUT. STARTED is its pid, that of timeout(1), which
# passes a signal on to CMD; teardown ends it if it still runs.
start_on() {
    local host=$1 seconds=$2 output=$3
    shift 3
    timeout -k 5 "$seconds" ip netns exec "$(host_ns $host)" env -C "$WORK/$host" "$@" \
        >"$output" 2>&1 </dev/null &
    STARTED=$!
    twohost_output[$STARTED]=$output
}

# What a start_on job printed, for a failure message.
printed() { cat "${twohost_output[$1]}" 2>/dev/null; }

# Waits until something on `ns` has UDP port `port` bound, at most 10 s;
# gives up early when the background job `pid` that should bind it ended.
wait_for_udp_port() {
    local ns=$1 port=$2 pid=$3 i status
    for i in $(seq 200); do
        [ -n "$(ip netns exec "$ns" ss -Huan "sport = :$port")" ] && return 0
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid"
            status=$?
            fail "the program that should bind UDP port $port on $ns ended with status $status:" \
                "$(printed "$pid")"
        fi
        sleep 0.05
    done
    fail "nothing bound UDP port $port on $ns within 10 s"
}

# Waits for a job from start_on (bounded by its timeout) and fails unless
# it ended with status 0.
finish() {
    local pid=$1 what=$2 status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "$what ended with status $status: $(printed "$pid")"
}

# start_capture HOST INTERFACE FILTER FILE: tshark on that host's interface
# (everything on it when FILTER is empty) in the background until
# stop_capture; CAPTURED is its pid. Returns once it captures, 15 s at most.
start_capture() {
    local host=$1 interface=$2 file=$4 i filter=()
    [ -z "$3" ] || filter=(-f "$3")
    start_on "$host" 120 "$file.out" tshark -n -i "$interface" "${filter[@]}" -w "$file"
    CAPTURED=$STARTED
    for i in $(seq 300); do
        grep -q "Capturing on" "$file.out" && return 0
        kill -0 "$CAPTURED" 2>/dev/null || fail "tshark on $host ended: $(cat "$file.out")"
        sleep 0.05
    done
    fail "tshark on $host did not start capturing on $interface within 15 s"
}

# stop_capture PID: ends a capture from start_capture. tshark closes its
# file properly on SIGTERM and then ends with that signal's status.
stop_capture() {
    local pid=$1 status
    kill -TERM "$pid"
    wait "$pid"
    status=$?
    [ $status -eq 0 ] || [ $status -eq 143 ] ||
        fail "tshark ended with status $status: $(printed "$pid")"
}

# log_field FILE NAME: the number after "NAME: " in the log's last record.
log_field() {
    tr -d '\r' <"$1" | sed -n "s/^$2: \([0-9][0-9]*\).*/\1/p" | tail -n 1
}

# log_delays FILE: the delay values of the log's last record, one a line.
log_delays() {
    tr -d '\r' <"$1" | sed -n 's/^Delay [Tt]imes: //p' | tail -n 1 | tr ' ' '\n' | sed '/^$/d'
}

# expect WHAT ACTUAL WANTED
expect() {
    [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"
}
