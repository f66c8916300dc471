#!/bin/bash
# A host whose name resolves first to a loopback address binds there, even
# when the name also has the host's real address, and then cannot take part
# in a measurement with another host: such a client cannot send off its
# host, and such a server never hears the other host's start request.
# Usage: loopback.sh PULSEHUB PULSETAP
TEST_NAME=loopback
. "${0%/*}/hosts.sh" || exit 1
twohost_require ss getent
hub=$(program "$1") && tap=$(program "$2") || fail "usage: loopback.sh PULSEHUB PULSETAP"
twohost_create

port=47005

# The client: Debian's usual 127.0.1.1 line ahead of the real address.
resolve_name_to client 127.0.1.1 $CLIENT_ADDR
for mode in download upload; do
    if [ $mode = download ]; then
        args=($port $SERVER_ADDR) log=clientlogdown.txt message="Error transmitting data."
    else
        args=($port $SERVER_ADDR 3 1 x) log=clientlogup.txt message="Error sending datagram."
    fi
    status=0
    run_on client 30 "$tap" "${args[@]}" >"$WORK/client.out" 2>&1 || status=$?
    expect "client $mode status" $status 1
    expect "client $mode console" "$(cat "$WORK/client.out")" "$message"
    expect "client $mode address line" \
        "$(tr -d '\r' <"$WORK/client/$log" | sed -n 's/^Client IP address: //p')" 127.0.1.1
done

# The server: its port is bound on loopback only, so the real client's
# start request finds nobody. Neither side would ever end by itself; a
# correct server has ignored the request for good well within two seconds.
resolve_name_to client $CLIENT_ADDR
resolve_name_to server 127.0.1.1
start_on server 30 "$WORK/server.out" "$hub" $port 3 1 x
server=$STARTED
wait_for_udp_port "$SERVER_NS" $port $server
expect "server's bound address" "$(ip netns exec "$SERVER_NS" ss -Huan "sport = :$port" | awk '{print $4}')" \
    "127.0.1.1:$port"
start_on client 30 "$WORK/client.out" "$tap" $port $SERVER_ADDR
client=$STARTED
sleep 2
kill -0 $client 2>/dev/null || fail "pulsetap ended although no stream can reach it: $(cat "$WORK/client.out")"
kill -TERM $server $client
status=0
wait $server || status=$?
expect "interrupted server status" $status 143
expect "server record" "$(cat "$WORK/server/serverlogdown.txt")" "Downloading: "$'\r'
status=0
wait $client || status=$?
expect "interrupted client status" $status 143
tr -d '\r' <"$WORK/client/clientlogdown.txt" | grep -q '^Delay times' &&
    fail "a datagram reached the client"
say "a name resolving first to loopback keeps both programs on their own host"
