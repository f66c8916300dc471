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

# Download: the server learns where to send from the start request; every
# payload reaching the client host proves it used that sender's address.
start_on server 60 "$WORK/server.out" "$hub" $port $count 3 "$message"
server=$STARTED
wait_for_udp_port "$SERVER_NS" $port $server
run_on client 60 "$tap" $port $SERVER_ADDR >"$WORK/client.out" || fail "pulsetap download failed: $(cat "$WORK/client.out")"
finish $server "pulsehub download"
expect "client console" "$(cat "$WORK/client.out")" "Done"
expect "server console" "$(cat "$WORK/server.out")" "$port"

sent_log=$WORK/server/serverlogdown.txt
got_log=$WORK/client/clientlogdown.txt
expect "client address line" "$(tr -d '\r' <"$got_log" | sed -n 's/^Client IP address: //p')" "$CLIENT_ADDR"
expect "datagrams sent" "$(log_field "$sent_log" "Datagrams Sent")" $count
expect "bytes sent" "$(log_field "$sent_log" "Bytes Sent")" $((count * size))
expect "datagrams received" "$(log_field "$got_log" "Datagrams received")" $count
expect "bytes received" "$(log_field "$got_log" "Bytes Received")" $((count * size))
expect "server delay values" "$(log_delays "$sent_log" | wc -l)" $count
expect "client delay values" "$(log_delays "$got_log" | wc -l)" $((count - 1))

# Upload: the mirror image, with the client streaming to the server host.
start_on server 60 "$WORK/server.out" "$hub" $port
server=$STARTED
wait_for_udp_port "$SERVER_NS" $port $server
run_on client 60 "$tap" $port $SERVER_ADDR $count 3 "$message" >"$WORK/client.out" ||
    fail "pulsetap upload failed: $(cat "$WORK/client.out")"
finish $server "pulsehub upload"
expect "client console" "$(cat "$WORK/client.out")" ""
expect "server console" "$(cat "$WORK/server.out")" ""

sent_log=$WORK/client/clientlogup.txt
got_log=$WORK/server/serverlogup.txt
expect "client address line" "$(tr -d '\r' <"$sent_log" | sed -n 's/^Client IP address: //p')" "$CLIENT_ADDR"
expect "datagrams sent" "$(log_field "$sent_log" "Datagrams Sent")" $count
expect "bytes sent" "$(log_field "$sent_log" "Bytes Sent")" $((count * size))
expect "datagrams received" "$(log_field "$got_log" "Datagrams received")" $count
expect "bytes received" "$(log_field "$got_log" "Bytes Received")" $((count * size))
expect "client delay values" "$(log_delays "$sent_log" | wc -l)" $count
expect "server delay values" "$(log_delays "$got_log" | wc -l)" $((count - 1))

say "download and upload of $count datagrams agree in both records"
