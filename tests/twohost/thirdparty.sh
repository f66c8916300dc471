#!/bin/bash
# A client none of us wrote: socat on the client host sends the start
# request from a port of its choosing, and pulsehub streams the payload
# datagrams and all 100 end markers to exactly that port, byte for byte and
# in order. A second socat on another port of the same host, which sent a
# near miss of the start request first, gets nothing.
# Usage: thirdparty.sh PULSEHUB
TEST_NAME=thirdparty
. "${0%/*}/hosts.sh" || exit 1
twohost_require ss getent socat cmp
hub=$(program "$1") || fail "usage: thirdparty.sh PULSEHUB"
twohost_create

port=47004
count=12
message="to whoever asked"
requester_port=40000
bystander_port=40001

# Each socat sends TEXT and its NUL as one datagram from its own port and
# then, until ended, writes every datagram that arrives at that port to
# its output, from whichever sender. Ended by pid once the server is done.
datagram_peer() {
    local local_port=$1 text=$2 name=$3
    printf '%s\0' "$text" >"$WORK/client/$name.in"
    start_on client 60 "$WORK/$name.out" socat -t 60 -b 8192 \
        "OPEN:$name.in,rdonly!!CREATE:$name.bin" \
        "UDP4-DATAGRAM:$SERVER_ADDR:$port,bind=$CLIENT_ADDR:$local_port"
}

start_on server 60 "$WORK/server.out" "$hub" $port $count 2 "$message"
server=$STARTED
wait_for_udp_port "$SERVER_NS" $port $server

# Lower case: not a start request, so the server drops it and waits on.
datagram_peer $bystander_port $'start\r\n' bystander
bystander=$STARTED
wait_for_udp_port "$CLIENT_NS" $bystander_port $bystander

datagram_peer $requester_port $'START\r\n' requester
requester=$STARTED

finish $server "pulsehub download"
# The last end marker has left the server; give it a moment to arrive.
sleep 0.5
kill -TERM $requester $bystander 2>/dev/null
wait $requester $bystander

{
    for i in $(seq $count); do printf '%s\r\n\0' "$message"; done
    for i in $(seq 100); do printf 'THE END\r\n\0'; done
} >"$WORK/expected.bin"
cmp "$WORK/expected.bin" "$WORK/client/requester.bin" ||
    fail "the requesting port got $(wc -c <"$WORK/client/requester.bin") bytes, not the $(wc -c <"$WORK/expected.bin") expected"
[ ! -s "$WORK/client/bystander.bin" ] ||
    fail "the other port got $(wc -c <"$WORK/client/bystander.bin") bytes from the server"
expect "datagrams sent" "$(log_field "$WORK/server/serverlogdown.txt" "Datagrams Sent")" $count
say "socat's start request from port $requester_port got $count payloads and 100 end markers; port $bystander_port got nothing"
