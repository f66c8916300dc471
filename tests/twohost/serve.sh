#!/bin/bash
# A served download between test hosts cannot be turned against a third
# party: a start request from a third host, under its own address or a
# forged-looking one the server would route back to it, gets nothing; the
# allowed client is served run after run, until it asks more often than
# --max-starts lets it, when its start requests are refused and said so
# once on standard error. A stop then ends the server with 128 + SIGTERM
# and every record complete.
# Usage: serve.sh PULSEHUB PULSETAP
TEST_NAME=serve
. "${0%/*}/hosts.sh" || exit 1
twohost_require ss getent socat
hub=$(program "$1") && tap=$(program "$2") || fail "usage: serve.sh PULSEHUB PULSETAP"
twohost_create
third_host_create

port=47008
count=5
# An address no host has: the third host sends from it, and the server
# would route anything for it to the third host, so a stream it started
# would be seen there.
FORGED_ADDR=198.18.2.9
ip -n "$THIRD_NS" addr add "$FORGED_ADDR/32" dev veth-3rd &&
    ip -n "$SERVER_NS" route add "$FORGED_ADDR/32" via "$THIRD_ADDR" ||
    fail "cannot give the third host the forged-looking address"

start_on server 120 "$WORK/server.out" "$hub" --serve --max-starts 2 --allow 198.18.0.0/24 \
    $port $count 1 "served"
server=$STARTED
wait_for_udp_port "$SERVER_NS" $port $server

received_on_server() {
    ip -n "$SERVER_NS" -s -j link show veth-srv3 |
        python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["stats64"]["rx"]["packets"])'
}

# The third host asks twice, from a port that listens for 2 s.
printf 'START\r\n\0' >"$WORK/third/start.in"
before=$(received_on_server)
for source in "$FORGED_ADDR" "$THIRD_ADDR"; do
    timeout -k 5 10 ip netns exec "$THIRD_NS" env -C "$WORK/third" socat -t 2 -b 8192 \
        "OPEN:start.in,rdonly!!CREATE:from-$source.bin" \
        "UDP4-DATAGRAM:$SERVER_ADDR:$port,bind=$source:40009" ||
        fail "the third host could not send from $source"
    [ ! -s "$WORK/third/from-$source.bin" ] ||
        fail "a start request from $source got $(wc -c <"$WORK/third/from-$source.bin") bytes"
done
after=$(received_on_server)
[ $((after - before)) -ge 2 ] || fail "the third host's start requests did not reach the server"

# The allowed client: two runs within its limit, then refused.
for run in 1 2; do
    out=$(run_on client 30 "$tap" $port $SERVER_ADDR) || fail "run $run ended with status $?: $out"
    expect "run $run" "$out" "Done"
done
for run in 3 4; do
    out=$(run_on client 3 "$tap" $port $SERVER_ADDR)
    status=$?
    expect "status of refused run $run (ended by timeout)" $status 124
    expect "output of refused run $run" "$out" ""
done
kill -0 $server 2>/dev/null || fail "pulsehub ended: $(printed $server)"
kill -TERM $server
wait $server
status=$?
expect "pulsehub's status after SIGTERM" $status 143

expect "pulsehub's output" "$(cat "$WORK/server.out")" "$port
pulsehub: refused the start requests of $CLIENT_ADDR beyond 2 a minute; no stream goes there until its limit allows"
log=$WORK/server/serverlogdown.txt
expect "records" "$(grep -c '^Bytes Sent: ' "$log")" 2
expect "headers" "$(grep -c '^Downloading: ' "$log")" 2
expect "datagrams of the last record" "$(log_field "$log" "Datagrams Sent")" $count
say "forged and foreign start requests got nothing; two runs served, the third and fourth refused; two complete records"
