#!/bin/bash
# A download and an upload between two hosts: both records of each agree on
# datagrams and bytes, the client's record names the client host's address,
# and the server, bound on another host, finds the client from the start
# request alone.
# Usage: measure.sh PULSEHUB PULSETAP
TEST_NAME=measure
. "${0%/*}/hosts.sh" || exit 1
twohost_require ss getent
hub=$(program "$1") && tap=$(program "$2") || fail "usage: measure.sh PULSEHUB PULSETAP"
twohost_create

port=47001
count=25
message="across the veth"
size=$((${#message} + 3))

# expect_records SENT GOT: the sender's log (below WORK) and the
# receiver's agree with what was sent: the client's own address, every
# datagram and byte on both sides, a delay value a datagram sent and one
# fewer received.
expect_records() {
    local sent_log=$WORK/$1 got_log=$WORK/$2 client_log sender=${1%%/*} receiver=${2%%/*}
    client_log=$sent_log
    [ "$receiver" = client ] && client_log=$got_log
    expect "client address line" "$(tr -d '\r' <"$client_log" | sed -n 's/^Client IP address: //p')" "$CLIENT_ADDR"
    expect "datagrams sent" "$(log_field "$sent_log" "Datagrams Sent")" $count
    expect "bytes sent" "$(log_field "$sent_log" "Bytes Sent")" $((count * size))
    expect "datagrams received" "$(log_field "$got_log" "Datagrams received")" $count
    expect "bytes received" "$(log_field "$got_log" "Bytes Received")" $((count * size))
    expect "$sender delay values" "$(log_delays "$sent_log" | wc -l)" $count
    expect "$receiver delay values" "$(log_delays "$got_log" | wc -l)" $((count - 1))
}

# Download: the server learns where to send from the start request; every
# payload reaching the client host proves it used that sender's address.
start_on server 60 "$WORK/server.out" "$hub" "${FAMILY_OPTION[@]}" $port $count 3 "$message"
server=$STARTED
wait_for_udp_port "$SERVER_NS" $port $server
run_on client 60 "$tap" "${FAMILY_OPTION[@]}" $port $SERVER_ADDR >"$WORK/client.out" || fail "pulsetap download failed: $(cat "$WORK/client.out")"
finish $server "pulsehub download"
expect "client console" "$(cat "$WORK/client.out")" "Done"
expect "server console" "$(cat "$WORK/server.out")" "$port"

expect_records server/serverlogdown.txt client/clientlogdown.txt

# Upload: the mirror image, with the client streaming to the server host.
start_on server 60 "$WORK/server.out" "$hub" "${FAMILY_OPTION[@]}" $port
server=$STARTED
wait_for_udp_port "$SERVER_NS" $port $server
run_on client 60 "$tap" "${FAMILY_OPTION[@]}" $port $SERVER_ADDR $count 3 "$message" >"$WORK/client.out" ||
    fail "pulsetap upload failed: $(cat "$WORK/client.out")"
finish $server "pulsehub upload"
expect "client console" "$(cat "$WORK/client.out")" ""
expect "server console" "$(cat "$WORK/server.out")" ""

expect_records client/clientlogup.txt server/serverlogup.txt

say "download and upload of $count datagrams agree in both records"
