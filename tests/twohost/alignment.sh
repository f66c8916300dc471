#!/bin/bash
# pulsereport's delay variation under loss against the truth of a capture.
# Three hosts: the server, a router with a token-bucket bottleneck on its
# way to the client, and the client. tshark captures the download on the
# server's egress and on the client's ingress, both on this machine's one
# clock, so each datagram that arrived has its true one-way delay (the IP
# identification tells which sent datagram it was). The queue is on the
# router, not on a captured interface, since a capture on a shaped
# interface sees the packets after its queue.
#
# What must hold: the report's loss is the capture's; its PDV p95 - p50 is
# within 2 ms of the capture's, or the alignment is "none" with no figure;
# most readings give a range that holds the capture's figure to the
# records' tick; and never a PDV beyond the capture's largest delay spread
# plus 2 ms. ALIGNMENT_SAVE=DIR keeps each setting's records, traces and
# captured times in DIR/RATE.
#
# Over IPv6 (TWOHOST_FAMILY=6) no header field tells one datagram from
# another, so the capture cannot say which were lost: there the bottleneck
# holds a queue deep enough to lose none while the delay grows, each arrival
# is matched with the send of the same rank, and the report's alignment must
# be exact, its PDV p95 - p50 within the same 2 ms of the capture's.
# Usage: alignment.sh PULSEHUB PULSETAP PULSEREPORT
TEST_NAME=alignment
. "${0%/*}/hosts.sh" && . "${0%/*}/routed.sh" || exit 1
twohost_require ss getent tc tshark jq awk
hub=$(program "$1") && tap=$(program "$2") && report=$(program "$3") ||
    fail "usage: alignment.sh PULSEHUB PULSETAP PULSEREPORT"

if [ "$TWOHOST_FAMILY" = 6 ]; then
    SERVER_ADDR=2001:db8:1::1
    CLIENT_ADDR=2001:db8:2::2
    ROUTER_TO_SERVER=2001:db8:1::fe
    ROUTER_TO_CLIENT=2001:db8:2::fe
else
    SERVER_ADDR=198.18.0.1
    CLIENT_ADDR=198.18.1.2
    ROUTER_TO_SERVER=198.18.0.254
    ROUTER_TO_CLIENT=198.18.1.254
fi

# What tells the datagram (the IP identification; over IPv6 its rank in
# the capture) and the time (s) of each payload datagram in a capture.
payload_frames() {
    local fields=(-e ip.id -e frame.time_epoch)
    [ "$TWOHOST_FAMILY" = 6 ] && fields=(-e frame.time_epoch)
    tshark -n -r "$1" -Y "udp.length == $((size + 8))" -T fields -E separator=' ' \
        "${fields[@]}" >"$WORK/frames.tmp" 2>"$WORK/read.err" ||
        fail "tshark could not read $1: $(cat "$WORK/read.err")"
    if [ "$TWOHOST_FAMILY" = 6 ]; then awk '{ print NR, $1 }' "$WORK/frames.tmp"; else cat "$WORK/frames.tmp"; fi
}

create_routed_path
port=47011
message=$(printf '%1000s' '' | tr ' ' 'a')
size=$((${#message} + 3))

# The report's PDV p95 - p50 of one measurement (FILTER picks it in the
# JSON; DIVIDE turns its unit into ms) as "alignment low high", a figure
# given alone as its own range; "none - -" without one.
reported_spread() {
    jq -r "$1 | .delay_variation as \$v | \$v.pdv_${3}.p95_minus_p50 as \$s |
        if \$s == null then \"\(\$v.alignment) - -\"
        elif (\$s | type) == \"array\" then \"\(\$v.alignment) \(\$s[0] / $2) \(\$s[1] / $2)\"
        else \"\(\$v.alignment) \(\$s / $2) \(\$s / $2)\" end" <<<"$json"
}

# judge LABEL WHAT FILTER DIVIDE UNIT TOLERANCE WIDTH: the capture's PDV
# p95 - p50 lies within the range the report gives, to TOLERANCE ms (the
# records' tick; for traces, how far the sender's clock reading before
# each send stands from the wire), or the alignment is none with no figure
# and a note that says why. A figure more than 2 ms off the capture is
# wrong and fails; one nearer but outside is told. Counts the figures that
# hold the capture in `contained` and says where a range is wider than
# WIDTH ms.
judge() {
    local label=$1 what=$2 alignment low high
    read -r alignment low high <<<"$(reported_spread "$3" "$4" "$5")"
    say "$label, $what: capture PDV p95 - p50 $(awk -v a="$pdv95" -v b="$pdv50" 'BEGIN { printf "%.3f", a - b }') ms;" \
        "report alignment $alignment, p95 - p50 from $low to $high ms;" \
        "confidence $(jq -c "$3.delay_variation.alignment_confidence" <<<"$json")"
    case $alignment in
    none)
        [ "$low" = - ] || fail "$label, $what: alignment none, yet a PDV"
        jq -e "$3.coded_notes | any(.code == \"alignment_unsupported\")" <<<"$json" >/dev/null ||
            fail "$label, $what: alignment none without a note that says why"
        say "$label, $what: the places the losses could take give PDV p95 - p50 over" \
            "$(jq -c "$3.coded_notes[] | select(.code == \"alignment_unsupported\") | .values.pdv_p95_minus_p50_ms" <<<"$json") ms"
        ;;
    inferred)
        awk -v lo="$low" -v hi="$high" -v t95="$pdv95" -v t50="$pdv50" 'BEGIN {
            t = t95 - t50; exit !(t >= lo - 2 && t <= hi + 2) }' ||
            fail "$label, $what: PDV p95 - p50 from $low to $high ms in the report," \
                "$(awk -v a="$pdv95" -v b="$pdv50" 'BEGIN { print a - b }') ms in the capture"
        if awk -v lo="$low" -v hi="$high" -v t95="$pdv95" -v t50="$pdv50" -v res="$6" 'BEGIN {
            t = t95 - t50; exit !(t >= lo - res && t <= hi + res) }'; then
            contained=$((contained + 1))
        else
            say "$label, $what: the capture's figure lies outside the range by more than $6 ms"
        fi
        awk -v lo="$low" -v hi="$high" -v w="$7" 'BEGIN { exit !(hi - lo <= w) }' ||
            say "$label, $what: the range is wider than $7 ms"
        given=$((given + 1))
        ;;
    exact)
        [ "$lost" = 0 ] || fail "$label, $what: alignment exact where datagrams were lost"
        # The same 2 ms as an inferred figure: a percentile of tick
        # differences may stand a tick off on each side of the subtraction.
        awk -v r="$low" -v t95="$pdv95" -v t50="$pdv50" 'BEGIN {
            t = t95 - t50; exit !(t >= r - 2 && t <= r + 2) }' ||
            fail "$label, $what: PDV p95 - p50 $low ms in the report," \
                "$(awk -v a="$pdv95" -v b="$pdv50" 'BEGIN { print a - b }') ms in the capture"
        given=$((given + 1))
        ;;
    *) fail "$label, $what: alignment '$alignment' where datagrams were lost" ;;
    esac
}

given=0 contained=0

# measure PAUSE COUNT RATE [QUEUE]: a download through the bottleneck with
# traces on both programs, judged from the records alone and from the
# traces. QUEUE is the longest the bottleneck's queue may delay a datagram
# (20ms); one long enough for the whole stream loses nothing.
measure() {
    local pause=$1 count=$2 rate=$3 queue=${4:-20ms} label="$1 ms apart through $3" server sent_capture got_capture
    rm -f "$WORK"/server/*.txt "$WORK"/client/*.txt "$WORK"/server/*.trace "$WORK"/client/*.trace
    ip netns exec "$ROUTER_NS" tc qdisc replace dev "$ROUTER_CLIENT_IF" root tbf rate $rate burst 4kb latency $queue ||
        fail "cannot add the token-bucket filter"
    sent_capture=$WORK/sent-$rate.pcapng
    got_capture=$WORK/got-$rate.pcapng
    start_capture server "$SERVER_IF" "udp and src host $SERVER_ADDR" "$sent_capture"
    local sent_tshark=$CAPTURED
    start_capture client "$CLIENT_IF" "udp and dst host $CLIENT_ADDR" "$got_capture"
    local got_tshark=$CAPTURED

    start_on server 90 "$WORK/server.out" "$hub" "${FAMILY_OPTION[@]}" --trace hub.trace $port $count $pause "$message"
    server=$STARTED
    wait_for_udp_port "$SERVER_NS" $port $server
    run_on client 90 "$tap" "${FAMILY_OPTION[@]}" --trace tap.trace $port $SERVER_ADDR >"$WORK/client.out" ||
        fail "$label: pulsetap download failed: $(cat "$WORK/client.out")"
    finish $server "pulsehub download"
    sleep 0.5
    stop_capture $sent_tshark
    stop_capture $got_tshark
    ip netns exec "$ROUTER_NS" tc qdisc del dev "$ROUTER_CLIENT_IF" root

    payload_frames "$sent_capture" >"$WORK/sent-$rate.txt"
    payload_frames "$got_capture" >"$WORK/got-$rate.txt"
    # The truth: each arrival's one-way delay (ms), matched by its IP
    # identification (unique within a run of fewer than 65536 datagrams),
    # then PDV p50 and p95 as pulsereport interpolates them, the largest
    # spread, and the count lost.
    local truth
    truth=$(awk '
        NR == FNR { sent[$1] = $2; ++sends; next }
        ($1 in sent) { d[++n] = ($2 - sent[$1]) * 1000 }
        END {
            if (n < 2) { print "none"; exit }
            for (i = 2; i <= n; ++i) { v = d[i]; for (j = i - 1; j >= 1 && d[j] > v; --j) d[j + 1] = d[j]; d[j + 1] = v }
            split("50 95", ps, " ")
            for (k = 1; k <= 2; ++k) {
                r = ps[k] / 100 * (n - 1); b = int(r); f = r - b
                q[k] = d[b + 1] + (b + 1 < n ? f * (d[b + 2] - d[b + 1]) : 0) - d[1]
            }
            printf "%d %d %.3f %.3f %.3f\n", sends, sends - n, q[1], q[2], d[n] - d[1]
        }' "$WORK/sent-$rate.txt" "$WORK/got-$rate.txt")
    [ "$truth" != none ] || fail "$label: fewer than two datagrams in the captures"
    local sends lost
    read -r sends lost pdv50 pdv95 spread <<<"$truth"
    expect "$label: datagrams in the sender's capture" "$sends" $count
    if [ "$queue" = 20ms ]; then
        [ "$lost" -gt 0 ] || fail "$label: the bottleneck dropped nothing"
    else
        expect "$label: datagrams lost by a queue that holds them all" "$lost" 0
    fi

    json=$("$report" --json --trace-sender "$WORK/server/hub.trace" --trace-receiver "$WORK/client/tap.trace" \
        "$WORK/server/serverlogdown.txt" "$WORK/client/clientlogdown.txt") ||
        fail "$label: pulsereport failed: $json"
    expect "$label: datagrams lost in the report" "$(jq -r '.measurements[0].loss.lost' <<<"$json")" "$lost"
    if [ -n "${ALIGNMENT_SAVE:-}" ]; then
        mkdir -p "$ALIGNMENT_SAVE/$rate" && cp "$WORK"/server/* "$WORK"/client/* "$WORK/sent-$rate.txt" "$WORK/got-$rate.txt" "$ALIGNMENT_SAVE/$rate/"
    fi
    say "$label: $count sent, $lost lost ($((lost * 100 / count)) %); capture PDV p50 $pdv50, p95 $pdv95," \
        "spread $spread ms"
    judge "$label" records .measurements[0] 1 ms 1 3
    judge "$label" traces .traces[0] 1000 us 0.5 2
    # Never a PDV beyond what the path did.
    local r99
    r99=$(jq -r '.measurements[0].delay_variation.pdv_ms.p99 | if type == "array" then .[1] else . end' <<<"$json")
    [ "$r99" = null ] || awk -v r99="$r99" -v spread="$spread" 'BEGIN { exit !(r99 <= spread + 2) }' ||
        fail "$label: PDV p99 $r99 ms beyond the capture's spread of $spread ms plus 2"
    # Under loss the text gives each figure with what it rests on.
    [ "$lost" -gt 0 ] || return 0
    local text
    text=$("$report" "$WORK/server/serverlogdown.txt" "$WORK/client/clientlogdown.txt") ||
        fail "$label: pulsereport's text failed"
    ! grep -E '^    (jitter|mean \|D\||IPDV|PDV \(RFC)' <<<"$text" | grep -vqE '\((inferred|range over where the losses could lie)\)' ||
        fail "$label: a figure under loss without its footing: $text"
}

# Three bottlenecks for 1003-byte datagrams 5 ms apart (a frame of 1045
# bytes each, 1.67 Mbit/s offered): about 3 %, 15 % and 30 % lost. The
# pauses run long on a busy machine, so the loss depends on the load as
# well.
if [ "$TWOHOST_FAMILY" = 6 ]; then
    # 1.7 Mbit/s offered to 1.4: the queue grows to about 100 kB over the
    # 3 s of the stream and never reaches its limit.
    measure 5 600 1400kbit 2s
    say "figures given in $given of 2 readings"
    exit 0
fi
measure 5 600 1550kbit
measure 5 600 1350kbit
measure 5 600 1100kbit
say "figures given in $given of 6 readings, holding the capture's in $contained"
# Half the readings at least, records and traces, hold the capture's
# figure: at about 3 % lost the report gives none.
[ $contained -ge 3 ] || fail "the capture's PDV p95 - p50 lies within the range given in $contained of 6 readings"
