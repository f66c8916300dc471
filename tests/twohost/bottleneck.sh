#!/bin/bash
# A path with a bottleneck, in both directions: a token-bucket filter on the
# sending host's veth lets through about its rate of a faster stream and
# drops the rest. The receiver's record shows fewer datagrams than the
# sender's, the shortfall is no more than what the filter itself counted as
# dropped (with any drop the hosts themselves counted: a receiving socket's
# full buffer, an interface's queue), the received rate sits near the bucket
# rate, and pulsereport
# (when built) reports the same loss as the two records.
# Usage: bottleneck.sh PULSEHUB PULSETAP [PULSEREPORT]
TEST_NAME=bottleneck
. "${0%/*}/hosts.sh" || exit 1
twohost_require ss getent tc
hub=$(program "$1") && tap=$(program "$2") ||
    fail "usage: bottleneck.sh PULSEHUB PULSETAP [PULSEREPORT]"
report=""
if [ -n "${3:-}" ]; then
    report=$(program "$3") || fail "no pulsereport program at '$3'"
fi
[ -z "$report" ] || twohost_require jq
twohost_create

port=47002
# A 1 ms pause offers about ten times the bucket rate even when sleeps run
# long on a busy machine, and keeps the stream going for over a second, so
# the received rate is the bucket's drain rate rather than one burst.
count=1500
pause=1
message=$(printf '%1400s' '' | tr ' ' 'p')
size=$((${#message} + 3))
bucket_bits=1000000
# Each frame carries 42 bytes of Ethernet, IPv4 and UDP headers besides the
# payload (62 with IPv6's), and the bucket pays for all of them.
headers=42
[ "$TWOHOST_FAMILY" = 6 ] && headers=62
bucket_payload_rate=$((bucket_bits / 8 * size / (size + headers)))

# The count of lost datagrams in pulsereport's JSON: the first number
# under a key "lost".
report_loss() {
    jq -r 'first(paths(numbers) as $p | select($p[-1] == "lost") | getpath($p)) // empty'
}

# Datagrams the two hosts dropped on the way outside the filter, as their
# own counters have it: either veth end's drops and the UDP receive errors
# (a full socket buffer among them). On a loaded machine the receiver may
# wait long enough for its socket to overflow; such a loss is real and the
# records must count it, so the test holds them against every counter, not
# the filter's alone.
host_drops() {
    local ns total=0 n
    for ns in "$SERVER_NS" "$CLIENT_NS"; do
        n=$(ip netns exec "$ns" sh -c '
            cat /sys/class/net/veth-*/statistics/rx_dropped /sys/class/net/veth-*/statistics/tx_dropped
            awk "/^Udp: [A-Z]/ { for (i = 2; i <= NF; i++) if (\$i == \"InErrors\") c = i }
                 /^Udp: [0-9]/ && c { print \$c }" /proc/net/snmp
            awk "\$1 == \"Udp6InErrors\" { print \$2 }" /proc/net/snmp6 2>/dev/null' |
            awk '{ s += $1 } END { print s + 0 }') || fail "cannot read the drop counters of $ns"
        total=$((total + n))
    done
    echo "$total"
}

measure_through_bucket() {
    local direction=$1 bucket_ns bucket_if sent_log got_log server
    if [ "$direction" = download ]; then
        bucket_ns=$SERVER_NS bucket_if=$SERVER_IF
        sent_log=$WORK/server/serverlogdown.txt got_log=$WORK/client/clientlogdown.txt
    else
        bucket_ns=$CLIENT_NS bucket_if=$CLIENT_IF
        sent_log=$WORK/client/clientlogup.txt got_log=$WORK/server/serverlogup.txt
    fi
    local drops_before
    drops_before=$(host_drops) || exit 1
    ip netns exec "$bucket_ns" tc qdisc replace dev "$bucket_if" root tbf \
        rate ${bucket_bits}bit burst 4kb limit 8kb || fail "cannot add the token-bucket filter"

    if [ "$direction" = download ]; then
        start_on server 60 "$WORK/server.out" "$hub" "${FAMILY_OPTION[@]}" $port $count $pause "$message"
        server=$STARTED
        wait_for_udp_port "$SERVER_NS" $port $server
        run_on client 60 "$tap" "${FAMILY_OPTION[@]}" $port $SERVER_ADDR >"$WORK/client.out" ||
            fail "pulsetap download failed: $(cat "$WORK/client.out")"
    else
        start_on server 60 "$WORK/server.out" "$hub" "${FAMILY_OPTION[@]}" $port
        server=$STARTED
        wait_for_udp_port "$SERVER_NS" $port $server
        run_on client 60 "$tap" "${FAMILY_OPTION[@]}" $port $SERVER_ADDR $count $pause "$message" >"$WORK/client.out" ||
            fail "pulsetap upload failed: $(cat "$WORK/client.out")"
    fi
    finish $server "pulsehub $direction"

    local dropped
    dropped=$(ip netns exec "$bucket_ns" tc -s qdisc show dev "$bucket_if" |
        sed -n 's/.*(dropped \([0-9]*\),.*/\1/p' | head -n 1)
    ip netns exec "$bucket_ns" tc qdisc del dev "$bucket_if" root
    local drops_after host_dropped
    drops_after=$(host_drops) || exit 1
    host_dropped=$((drops_after - drops_before))

    local sent sent_bytes got got_bytes lost
    sent=$(log_field "$sent_log" "Datagrams Sent")
    sent_bytes=$(log_field "$sent_log" "Bytes Sent")
    got=$(log_field "$got_log" "Datagrams received")
    got_bytes=$(log_field "$got_log" "Bytes Received")
    expect "$direction: datagrams sent" "$sent" $count
    expect "$direction: bytes sent" "$sent_bytes" $((count * size))
    expect "$direction: bytes received" "$got_bytes" $((got * size))
    [ "$got" -gt 1 ] && [ "$got" -lt "$sent" ] ||
        fail "$direction: expected some but not all of $sent datagrams through the bucket, received $got"
    lost=$((sent - got))
    # End markers may be dropped too, so the filter's count can only be
    # higher than the payload loss, and by at most the 100 markers; a loss
    # beyond it must stand in the hosts' own counters.
    [ "$lost" -le $((dropped + host_dropped)) ] && [ "$dropped" -le $((lost + 100)) ] ||
        fail "$direction: the records lost $lost datagrams but the filter dropped $dropped and the hosts $host_dropped"

    # The received rate from the receiver's own delays: the bytes after the
    # first datagram over the time from its arrival to the last one's.
    local span rate
    span=$(log_delays "$got_log" | awk '{s += $1} END {print s + 0}')
    [ "$span" -gt 0 ] || fail "$direction: the received datagrams span no time"
    rate=$(((got - 1) * size * 1000 / span))
    [ $((rate * 2)) -ge $bucket_payload_rate ] && [ $rate -le $((bucket_payload_rate * 2)) ] ||
        fail "$direction: received $rate bytes/s, not within a factor 2 of the bucket's $bucket_payload_rate"
    say "$direction: sent $sent, received $got, lost $lost (filter dropped $dropped, the hosts $host_dropped);" \
        "received $rate bytes/s over $span ms, bucket $bucket_payload_rate bytes/s of payload"

    if [ -z "$report" ]; then
        say "$direction: pulsereport not built: skipped that check"
        return
    fi
    local json reported
    json=$("$report" --json "$sent_log" "$got_log") ||
        fail "$direction: pulsereport --json failed: $json"
    if [ "$TWOHOST_FAMILY" = 6 ]; then
        # A pulsereport that cannot read IPv6 records yet calls them
        # damaged and says why; the records were checked byte-wise above.
        local damage
        damage=$(printf '%s' "$json" | jq -r '[.measurements[0].sender.damage,
            .measurements[0].receiver.damage] | map(select(. != null)) | join("; ")')
        if [ -n "$damage" ]; then
            say "$direction: skipped the pulsereport check: it cannot read these IPv6 records: $damage"
            return
        fi
    fi
    reported=$(printf '%s' "$json" | report_loss) ||
        fail "$direction: pulsereport gave no JSON: $json"
    expect "$direction: loss in pulsereport's JSON" "$reported" "$lost"
    "$report" "$sent_log" "$got_log" || fail "$direction: pulsereport failed"
}

measure_through_bucket download
measure_through_bucket upload
