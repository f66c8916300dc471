#!/bin/bash
# A short download as tshark sees it on the client host's veth, judged from
# the capture alone: one 8-byte start request from the client to the
# server's port, then the payload datagrams (message length + 3 bytes) and
# the 100 end markers of 10 bytes, each kind at its spacing, all from the
# server's port to the port the request came from, and nothing else from
# the server. TWOHOST_FAMILY=6: the same over IPv6.
# Usage: wire.sh PULSEHUB PULSETAP
TEST_NAME=wire
. "${0%/*}/hosts.sh" || exit 1
twohost_require ss getent tshark
hub=$(program "$1") && tap=$(program "$2") || fail "usage: wire.sh PULSEHUB PULSETAP"
twohost_create

port=47003
count=7
message="seen on the wire"
capture=$WORK/download.pcapng

hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
start_hex=$(hex $'START\r\n')00
payload_hex=$(hex "$message"$'\r\n')00
marker_hex=$(hex $'THE END\r\n')00

start_capture client "$CLIENT_IF" "" "$capture"
tshark_pid=$CAPTURED

start_on server 60 "$WORK/server.out" "$hub" "${FAMILY_OPTION[@]}" $port $count 5 "$message"
server=$STARTED
wait_for_udp_port "$SERVER_NS" $port $server
run_on client 60 "$tap" "${FAMILY_OPTION[@]}" $port $SERVER_ADDR >"$WORK/client.out" ||
    fail "pulsetap download failed: $(cat "$WORK/client.out")"
# The server ends after its last end marker; a moment more lets that one
# reach the capture.
finish $server "pulsehub download"
sleep 0.5
stop_capture $tshark_pid

# One line a frame: number, time, then the outer IP and UDP fields (empty
# for anything of the other family). The payload field holds the UDP payload
# whatever dissector claims it.
ip=ip proto=ip.proto icmp=1
[ "$TWOHOST_FAMILY" = 6 ] && ip=ipv6 proto=ipv6.nxt icmp=58
tshark -n -r "$capture" -T fields -E separator=/t -E occurrence=f \
    -e frame.number -e frame.time_relative -e $ip.src -e $ip.dst -e $proto \
    -e udp.srcport -e udp.dstport -e udp.length -e udp.payload -e _ws.col.Protocol \
    >"$WORK/frames.txt" 2>"$WORK/tshark-read.err" ||
    fail "tshark could not read the capture: $(cat "$WORK/tshark-read.err")"

verdict=$(awk -F'\t' -v server="$SERVER_ADDR" -v client="$CLIENT_ADDR" -v port=$port -v icmp=$icmp \
    -v count=$count -v start="$start_hex" -v payload="$payload_hex" -v marker="$marker_hex" \
    -v payload_len=$((${#message} + 3)) '
    function bad(why) { print "frame " $1 ": " why; failed = 1; exit }
    {
        gsub(":", "", $9)
        if ($3 == server) {
            if (!requests) bad("the server sent before any start request")
            if ($5 != 17) bad("the server sent something other than UDP (" $10 ")")
            if ($6 != port || $4 != client || $7 != client_port)
                bad("server datagram " $3 ":" $6 " -> " $4 ":" $7 ", not to the requesting port " client_port)
            if (payloads < count) {
                if ($8 - 8 != payload_len || $9 != payload) bad("payload " payloads + 1 " is " $8 - 8 " bytes: " $9)
                if (!payloads) first_payload = $2
                last_payload = $2
                payloads++
            } else {
                if ($8 - 8 != 10 || $9 != marker) bad("end marker " markers + 1 " is " $8 - 8 " bytes: " $9)
                if (markers) {
                    gap = $2 - last_marker
                    if (gap < min_gap || markers == 1) min_gap = gap
                }
                else first_marker = $2
                last_marker = $2
                markers++
            }
        } else if ($3 == client && $5 == 17 && $7 == port) {
            if (requests) bad("a second start request")
            if ($8 - 8 != 8 || $9 != start) bad("the start request is " $8 - 8 " bytes: " $9)
            requests = 1
            client_port = $6
        } else if (!($3 == client && $5 == icmp && $10 ~ /^ICMP/) &&
                   !(icmp == 58 && $3 !~ /^2001:db8:/ && $10 ~ /^ICMPv6/)) {
            # Port-unreachable replies to the end markers that arrive after
            # pulsetap has gone are the only other traffic expected, but for
            # what IPv6 says of itself from no address (multicast listener
            # reports of a host without a link-local address, which come behind a
            # hop-by-hop header).
            bad("unexpected frame " $3 " -> " $4 " (" $10 ")")
        }
    }
    END {
        if (failed) exit
        if (!requests) { print "no start request"; exit }
        if (payloads != count) { print payloads " payload datagrams, expected " count; exit }
        if (markers != 100) { print markers " end markers, expected 100"; exit }
        # The payloads 5 ms apart: a pause is never shorter, and a busy
        # machine may make it much longer, but not 40 ms on average.
        spacing = (last_payload - first_payload) / (count - 1)
        if (spacing < 0.004 || spacing > 0.040) {
            printf "payloads %.1f ms apart on average, not 5\n", spacing * 1000
            exit
        }
        mean = (last_marker - first_marker) / 99
        if (min_gap < 0.003 || mean < 0.009 || mean > 0.040) {
            printf "end markers %.1f ms apart on average, the closest %.1f ms\n", mean * 1000, min_gap * 1000
            exit
        }
        printf "ok: start request from port %s, %d payloads %.1f ms apart, 100 end markers %.1f ms apart on average\n",
            client_port, payloads, spacing * 1000, mean * 1000
    }' "$WORK/frames.txt")
case $verdict in
ok:*) say "${verdict#ok: }" ;;
*) fail "capture: $verdict" ;;
esac
