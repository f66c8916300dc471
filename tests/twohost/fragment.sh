#!/bin/bash
# Datagrams longer than the path, over IPv6, where no router fragments: the
# client host, a router and the server host, the router's link to the server
# with the least MTU IPv6 allows (1280) and the hosts' own links at 1500.
# Every datagram is longer than either MTU, so it leaves its sender in
# fragments.
# - Download: the server fragments for its own link, and every datagram
#   arrives whole.
# - Upload: the client fragments for its 1500-byte link; the router drops
#   what does not fit and tells the client the path's MTU, after which its
#   datagrams fit. The first few are lost.
# Either way the receiver's record counts exactly the datagrams that came
# whole (as tshark reassembles them on the receiver's link), its bytes are
# that count times the datagram's length, and nothing is counted twice or
# in part.
# Usage: fragment.sh PULSEHUB PULSETAP
TEST_NAME=fragment
TWOHOST_FAMILY=6
. "${0%/*}/hosts.sh" && . "${0%/*}/routed.sh" || exit 1
twohost_require ss getent tshark
hub=$(program "$1") && tap=$(program "$2") || fail "usage: fragment.sh PULSEHUB PULSETAP"

SERVER_ADDR=2001:db8:1::1
CLIENT_ADDR=2001:db8:2::2
ROUTER_TO_SERVER=2001:db8:1::fe
ROUTER_TO_CLIENT=2001:db8:2::fe

create_routed_path 1280
port=47005
count=20
pause=2
message=$(printf '%2000s' '' | tr ' ' 'f')
size=$((${#message} + 3))

# judge DIRECTION SENT_LOG GOT_LOG CAPTURE: the records against the
# datagrams that the receiver's link carried whole.
judge() {
    local direction=$1 sent_log=$2 got_log=$3 capture=$4 whole fragments sent got got_bytes
    whole=$(tshark -n -r "$capture" -Y "udp.port == $port && udp.length == $((size + 8))" \
        -T fields -e frame.number 2>"$WORK/read.err" | wc -l) ||
        fail "tshark could not read $capture: $(cat "$WORK/read.err")"
    fragments=$(tshark -n -r "$capture" -Y "ipv6.fraghdr" -T fields -e frame.number 2>/dev/null | wc -l)
    sent=$(log_field "$sent_log" "Datagrams Sent")
    got=$(log_field "$got_log" "Datagrams received")
    got_bytes=$(log_field "$got_log" "Bytes Received")
    expect "$direction: datagrams sent" "$sent" $count
    expect "$direction: bytes sent" "$(log_field "$sent_log" "Bytes Sent")" $((count * size))
    [ "$fragments" -ge $((whole * 2)) ] ||
        fail "$direction: $whole datagrams arrived in only $fragments fragments; the test sent none fragmented"
    expect "$direction: datagrams received against the capture" "$got" "$whole"
    expect "$direction: bytes received" "$got_bytes" $((got * size))
    say "$direction: $sent sent of $size bytes, $got arrived whole in $fragments fragments," \
        "$((sent - got)) counted lost"
}

start_capture client "$CLIENT_IF" "ip6" "$WORK/down.pcapng"
down_capture=$CAPTURED
start_on server 60 "$WORK/server.out" "$hub" -6 $port $count $pause "$message"
server=$STARTED
wait_for_udp_port "$SERVER_NS" $port $server
run_on client 60 "$tap" -6 $port $SERVER_ADDR >"$WORK/client.out" ||
    fail "pulsetap download failed: $(cat "$WORK/client.out")"
finish $server "pulsehub download"
sleep 0.5
stop_capture $down_capture
judge download "$WORK/server/serverlogdown.txt" "$WORK/client/clientlogdown.txt" "$WORK/down.pcapng"
expect "download: datagrams received" "$(log_field "$WORK/client/clientlogdown.txt" "Datagrams received")" $count

start_capture server "$SERVER_IF" "ip6" "$WORK/up.pcapng"
up_capture=$CAPTURED
start_on server 60 "$WORK/server.out" "$hub" -6 $port
server=$STARTED
wait_for_udp_port "$SERVER_NS" $port $server
run_on client 60 "$tap" -6 $port $SERVER_ADDR $count $pause "$message" >"$WORK/client.out" ||
    fail "pulsetap upload failed: $(cat "$WORK/client.out")"
finish $server "pulsehub upload"
sleep 0.5
stop_capture $up_capture
judge upload "$WORK/client/clientlogup.txt" "$WORK/server/serverlogup.txt" "$WORK/up.pcapng"
got=$(log_field "$WORK/server/serverlogup.txt" "Datagrams received")
[ "$got" -gt 0 ] || fail "upload: no datagram arrived once the path's MTU was known"
