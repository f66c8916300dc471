#!/bin/bash
# The traces against the wire: an upload and a download with --trace on
# both programs while tshark captures on both ends of the path. For every
# payload datagram the one-way delay from the traces (the receiver's kernel
# arrival stamp minus the sender's send time, on one clock) is set beside
# the one from the captures (its capture on the receiving veth minus its
# capture on the sending one). The medians of the two must agree within
# 50 us; the test prints them, and the benchmark suite records that line.
# Usage: trace.sh PULSEHUB PULSETAP
TEST_NAME=trace
. "${0%/*}/hosts.sh" || exit 1
twohost_require ss getent tshark awk sort
hub=$(program "$1") && tap=$(program "$2") || fail "usage: trace.sh PULSEHUB PULSETAP"
twohost_create

port=47004
count=400
pause=1
message="traced across the veth"
size=$((${#message} + 3))
bound_us=50

# capture_times FILE SRC DST: the capture times (s since 1970) of the
# payload datagrams from SRC to DST, one a line, in order.
capture_times() {
    tshark -n -r "$1" -T fields -E separator=/t -e frame.time_epoch -e ip.src -e ip.dst \
        -e udp.length 2>"$1.err" |
        awk -F'\t' -v src="$2" -v dst="$3" -v len=$((size + 8)) \
            '$2 == src && $3 == dst && $4 == len { print $1 }' ||
        fail "tshark could not read $1: $(cat "$1.err")"
}

# trace_times FILE: the payload lines' times on the realtime clock (s), one
# a line: the arrival stamp on a receiving side, the send time plus the
# header's offset on a sending one.
trace_times() {
    awk '
        NR == 1 {
            if ($1 != "pulsetrace") exit 1
            for (i = 3; i <= NF; i++) if (split($i, kv, "=") == 2) h[kv[1]] = kv[2]
            next
        }
        $2 == "P" && $1 == "s" { t = $5; o = h["realtime_minus_clock_ns"] }
        $2 == "P" && $1 == "r" { t = $6; o = 0 }
        # Whole seconds and nanoseconds apart: a double holds only about
        # 16 digits, too few for nanoseconds since 1970.
        $2 == "P" {
            sec = substr(t, 1, length(t) - 9) + substr(o, 1, length(o) - 9)
            ns = substr(t, length(t) - 8) + substr(o, length(o) - 8)
            printf "%d.%09d\n", sec + int(ns / 1e9), ns % 1e9
        }' "$1"
}

# delays SENT RECEIVED: per datagram (line by line), received - sent, in us.
delays() {
    paste "$1" "$2" | awk '{
        split($1, a, "."); split($2, b, ".")
        a[2] = substr(a[2] "000000000", 1, 9); b[2] = substr(b[2] "000000000", 1, 9)
        printf "%.3f\n", ((b[1] - a[1]) * 1e9 + (b[2] - a[2])) / 1e3
    }'
}

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

measure_direction() {
    local direction=$1 sender receiver server client sender_addr receiver_addr
    start_capture server "$SERVER_IF" "udp port $port" "$WORK/server-$direction.pcapng"
    local server_capture=$CAPTURED
    start_capture client "$CLIENT_IF" "udp port $port" "$WORK/client-$direction.pcapng"
    local client_capture=$CAPTURED

    if [ "$direction" = download ]; then
        start_on server 60 "$WORK/server.out" "$hub" --trace hub.trace $port $count $pause "$message"
        server=$STARTED
        wait_for_udp_port "$SERVER_NS" $port $server
        run_on client 60 "$tap" --trace tap.trace $port $SERVER_ADDR >"$WORK/client.out" ||
            fail "pulsetap download failed: $(cat "$WORK/client.out")"
        sender=server receiver=client sender_addr=$SERVER_ADDR receiver_addr=$CLIENT_ADDR
    else
        start_on server 60 "$WORK/server.out" "$hub" --trace hub.trace $port
        server=$STARTED
        wait_for_udp_port "$SERVER_NS" $port $server
        run_on client 60 "$tap" --trace tap.trace $port $SERVER_ADDR $count $pause "$message" \
            >"$WORK/client.out" || fail "pulsetap upload failed: $(cat "$WORK/client.out")"
        sender=client receiver=server sender_addr=$CLIENT_ADDR receiver_addr=$SERVER_ADDR
    fi
    finish $server "pulsehub $direction"
    sleep 0.3
    stop_capture $server_capture
    stop_capture $client_capture

    local sent_trace=$WORK/client/tap.trace got_trace=$WORK/server/hub.trace
    if [ $sender = server ]; then
        sent_trace=$WORK/server/hub.trace got_trace=$WORK/client/tap.trace
    fi
    head -n 1 "$got_trace" | grep -q " arrival=kernel-realtime " ||
        skip "this kernel gives no arrival stamps: $(head -n 1 "$got_trace")"

    local d=$WORK/$direction
    trace_times "$sent_trace" >"$d.trace-sent" || fail "$direction: $sent_trace is no trace"
    trace_times "$got_trace" >"$d.trace-got" || fail "$direction: $got_trace is no trace"
    capture_times "$WORK/$sender-$direction.pcapng" $sender_addr $receiver_addr >"$d.wire-sent"
    capture_times "$WORK/$receiver-$direction.pcapng" $sender_addr $receiver_addr >"$d.wire-got"
    local n
    for f in trace-sent trace-got wire-sent wire-got; do
        n=$(wc -l <"$d.$f")
        expect "$direction: payload datagrams in $f" "$n" $count
    done
    grep -q -- "-$" "$d.trace-got" && fail "$direction: a payload arrived without a kernel stamp"

    delays "$d.trace-sent" "$d.trace-got" >"$d.trace-delays"
    delays "$d.wire-sent" "$d.wire-got" >"$d.wire-delays"
    paste "$d.trace-delays" "$d.wire-delays" | awk '{ printf "%.3f\n", $1 - $2 }' >"$d.differences"
    local trace_median wire_median difference
    trace_median=$(median "$d.trace-delays")
    wire_median=$(median "$d.wire-delays")
    difference=$(median "$d.differences")
    say "$direction: one-way delay median: trace $trace_median us, wire $wire_median us;" \
        "trace minus wire per datagram, median $difference us over $count datagrams"
    awk -v d="$difference" -v b=$bound_us 'BEGIN { exit !(d >= -b && d <= b) }' ||
        fail "$direction: the trace's one-way delays differ from the wire's by $difference us at the median (bound $bound_us us)"
}

measure_direction upload
measure_direction download
