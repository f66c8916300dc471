#!/bin/bash
# Two hosts with Debian's stock hosts file, where the host name resolves to
# 127.0.1.1: --bind makes a download and an upload work anyway; --allow
# keeps a third host's start request from starting the stream, which still
# reaches the allowed client; --verbose changes nothing on standard output
# or in the records and tells on standard error what was bound, with a
# warning when that is loopback; `getent hosts` names the address the
# programs take without --bind. A stranger that keeps sending to a server
# under --allow cannot hold back its log.
# Usage: options.sh PULSEHUB PULSETAP
TEST_NAME=options
. "${0%/*}/hosts.sh" || exit 1
twohost_require ss getent socat cmp python3 ps
hub=$(program "$1") && tap=$(program "$2") || fail "usage: options.sh PULSEHUB PULSETAP"
twohost_create

port=47006
count=12
message="only for the allowed"

third_host_create

# Debian's stock /etc/hosts on both hosts.
resolve_name_to server 127.0.1.1
resolve_name_to client 127.0.1.1

# start_split HOST SECONDS NAME CMD...: as start_on, with standard output
# in WORK/NAME.out and standard error in WORK/NAME.err.
start_split() {
    local host=$1 seconds=$2 name=$3
    shift 3
    timeout -k 5 "$seconds" ip netns exec "$(host_ns $host)" env -C "$WORK/$host" "$@" \
        >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null &
    STARTED=$!
    twohost_output[$STARTED]=$WORK/$name.err
}

# A record with its times and delays blanked, for comparing two runs.
untimed() {
    tr -d '\r' <"$1" | sed -e 's/^\(Beginning Time: \).*/\1T/' \
        -e 's/^\(Delay [Tt]imes: \)[0-9 ]*/\1N/' -e 's/^\(Elapsed Time: \)[0-9]*/\1N/'
}

# measure VERBOSE TAG: a download and an upload with --bind on both sides,
# the server hearing only the client, once with VERBOSE ("" or -v) added.
# The third host sends an oversized datagram and a start request first.
measure() {
    local verbose=$1 tag=$2 server third
    start_split server 60 "$tag-down-hub" "$hub" $verbose --bind $SERVER_ADDR --allow $CLIENT_ADDR \
        $port $count 2 "$message"
    server=$STARTED
    wait_for_udp_port "$SERVER_NS" $port $server
    head -c 5000 /dev/zero | tr '\0' j >"$WORK/third/big.in"
    printf 'START\r\n\0' >"$WORK/third/start.in"
    timeout -k 5 10 ip netns exec "$THIRD_NS" env -C "$WORK/third" socat -u -b 8192 \
        OPEN:big.in "UDP4-SENDTO:$SERVER_ADDR:$port,bind=$THIRD_ADDR:40003" ||
        fail "the third host could not send"
    timeout -k 5 60 ip netns exec "$THIRD_NS" env -C "$WORK/third" socat -t 60 -b 8192 \
        "OPEN:start.in,rdonly!!CREATE:$tag.bin" "UDP4-DATAGRAM:$SERVER_ADDR:$port,bind=$THIRD_ADDR:40003" \
        >/dev/null 2>&1 </dev/null &
    third=$!
    # The server stays waiting: the stranger's start request started nothing.
    sleep 1
    kill -0 $server 2>/dev/null || fail "pulsehub ended after the third host's datagrams: $(printed $server)"

    run_on client 60 "$tap" $verbose --bind $CLIENT_ADDR $port $SERVER_ADDR \
        >"$WORK/$tag-down-tap.out" 2>"$WORK/$tag-down-tap.err" ||
        fail "pulsetap download ($tag): $(cat "$WORK/$tag-down-tap.out" "$WORK/$tag-down-tap.err")"
    finish $server "pulsehub download ($tag)"
    sleep 0.3
    kill -TERM $third 2>/dev/null
    wait $third
    [ ! -s "$WORK/third/$tag.bin" ] ||
        fail "the third host got $(wc -c <"$WORK/third/$tag.bin") bytes from the server ($tag)"
    expect "client's datagrams ($tag)" "$(log_field "$WORK/client/clientlogdown.txt" "Datagrams received")" $count

    start_split server 60 "$tag-up-hub" "$hub" $verbose --bind $SERVER_ADDR --allow $CLIENT_ADDR $port
    server=$STARTED
    wait_for_udp_port "$SERVER_NS" $port $server
    run_on client 60 "$tap" $verbose --bind $CLIENT_ADDR $port $SERVER_ADDR $count 1 "$message" \
        >"$WORK/$tag-up-tap.out" 2>"$WORK/$tag-up-tap.err" ||
        fail "pulsetap upload ($tag): $(cat "$WORK/$tag-up-tap.out" "$WORK/$tag-up-tap.err")"
    finish $server "pulsehub upload ($tag)"
    expect "server's datagrams ($tag)" "$(log_field "$WORK/server/serverlogup.txt" "Datagrams received")" $count

    local file
    for file in server/serverlogdown.txt client/clientlogdown.txt server/serverlogup.txt client/clientlogup.txt; do
        mv "$WORK/$file" "$WORK/$file.$tag"
    done
}

measure "" plain
measure -v verbose

# Standard output and the records are the same with --verbose; standard
# error says what was bound and, on the server, who started the stream.
for run in down-hub down-tap up-hub up-tap; do
    cmp -s "$WORK/plain-$run.out" "$WORK/verbose-$run.out" ||
        fail "$run: standard output differs with --verbose: '$(cat "$WORK/plain-$run.out")' vs '$(cat "$WORK/verbose-$run.out")'"
    [ ! -s "$WORK/plain-$run.err" ] || fail "$run wrote to standard error without --verbose"
done
expect "download client's output" "$(cat "$WORK/plain-down-tap.out")" Done
expect "download server's output" "$(cat "$WORK/plain-down-hub.out")" $port
for file in server/serverlogdown.txt client/clientlogdown.txt server/serverlogup.txt client/clientlogup.txt; do
    [ "$(untimed "$WORK/$file.plain")" = "$(untimed "$WORK/$file.verbose")" ] ||
        fail "$file differs with --verbose beyond its times"
done
grep -qx "pulsehub: bound UDP $SERVER_ADDR:$port (--bind)" "$WORK/verbose-down-hub.err" ||
    fail "server's bound line: $(cat "$WORK/verbose-down-hub.err")"
grep -qx "pulsehub: start request from $CLIENT_ADDR:[0-9]*; 2 from other senders dropped" \
    "$WORK/verbose-down-hub.err" || fail "server's start request line: $(cat "$WORK/verbose-down-hub.err")"
grep -qx "pulsetap: bound UDP $CLIENT_ADDR:[0-9]* (--bind)" "$WORK/verbose-down-tap.err" ||
    fail "client's bound line: $(cat "$WORK/verbose-down-tap.err")"
grep -q warning "$WORK"/verbose-*.err && fail "a warning although both bound their real address"

# A stranger on the third host sends 5 datagrams a second to an upload
# server that allows only the client, during a lull after 50 of the
# client's datagrams: each is dropped, yet the 49 delays reach the log
# within about a second, so a kill (SIGKILL, nothing can be saved then)
# loses none of them.
# send_from NS FROM COUNT GAP: COUNT datagrams "p\r\n\0" from address FROM
# to the server's port, GAP seconds apart. In the background its pid is
# that of timeout(1), which passes a signal on.
cat >"$WORK/send.py" <<'EOF_SEND'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 0))
for i in range(int(sys.argv[4])):
    s.sendto(b"p\r\n\0", (sys.argv[2], int(sys.argv[3])))
    time.sleep(float(sys.argv[5]))
EOF_SEND
send_from() {
    timeout -k 5 30 ip netns exec "$1" python3 "$WORK/send.py" "$2" "$SERVER_ADDR" "$port" "$3" "$4"
}
start_split server 60 lull-hub "$hub" --bind $SERVER_ADDR --allow $CLIENT_ADDR $port
server=$STARTED
wait_for_udp_port "$SERVER_NS" $port $server
timeout -k 5 30 ip netns exec "$THIRD_NS" python3 "$WORK/send.py" $THIRD_ADDR "$SERVER_ADDR" $port 75 0.2 2>"$WORK/stranger.err" &
stranger=$!
sleep 0.5
send_from "$CLIENT_NS" $CLIENT_ADDR 50 0 || fail "the client host could not send"
lull_log=$WORK/server/serverlogup.txt
for i in $(seq 50); do
    [ "$(log_delays "$lull_log" | wc -l)" -eq 49 ] && break
    sleep 0.1
done
kill -0 $stranger 2>/dev/null || fail "the stranger stopped sending before the delays were checked: $(cat "$WORK/stranger.err")"
hub_pid=$(ps -o pid= --ppid $server | tr -d ' ')
[ -n "$hub_pid" ] || fail "no pulsehub under its timeout: $(printed $server)"
kill -KILL "$hub_pid"
wait $server 2>/dev/null
kill -TERM $stranger 2>/dev/null
wait $stranger 2>/dev/null
expect "delays on file while a stranger kept sending" "$(log_delays "$lull_log" | wc -l)" 49
expect "the record so far" "$(tr -d '\r' <"$lull_log" | sed -n '1p;3s/ .*//p')" "$(printf 'Uploading:\nDelay')"

# Without --bind both bind 127.0.1.1, and --verbose warns.
status=0
run_on client 30 "$tap" -v $port $SERVER_ADDR 3 1 x >"$WORK/loop-tap.out" 2>"$WORK/loop-tap.err" || status=$?
expect "client on loopback, status" $status 1
expect "client on loopback, output" "$(cat "$WORK/loop-tap.out")" "Error sending datagram."
grep -qx "pulsetap: warning: 127.0.1.1 is a loopback address but the server $SERVER_ADDR is not: no datagram can pass between them (give this host's address that faces the server with --bind)" \
    "$WORK/loop-tap.err" || fail "client's loopback warning: $(cat "$WORK/loop-tap.err")"
grep -q "^pulsetap: sendto $SERVER_ADDR:$port: " "$WORK/loop-tap.err" ||
    fail "client's reason for the failed send: $(cat "$WORK/loop-tap.err")"
start_split server 30 loop-hub "$hub" -v $port
server=$STARTED
wait_for_udp_port "$SERVER_NS" $port $server
kill -TERM $server
wait $server
grep -qx "pulsehub: warning: 127.0.1.1 is a loopback address: no other host can reach this server (give the address that faces the client with --bind)" \
    "$WORK/loop-hub.err" || fail "server's loopback warning: $(cat "$WORK/loop-hub.err")"

# With the real address listed before 127.0.1.1, `getent hosts` (the
# README's check) names the address the client binds.
resolve_name_to client $CLIENT_ADDR 127.0.1.1
checked=$(ip netns exec "$CLIENT_NS" getent hosts "$(hostname)" | awk 'NR == 1 { print $1 }')
run_on client 30 "$tap" -v 9 "$SERVER_ADDR" 0 0 x >/dev/null 2>"$WORK/order.err"
bound=$(sed -n 's/^pulsetap: bound UDP \([0-9.]*\):.*/\1/p' "$WORK/order.err")
expect "getent hosts against the address bound" "$checked" "$bound"
expect "address bound" "$bound" $CLIENT_ADDR
say "--bind and --allow work on stock hosts files; --verbose changes only standard error"
