#!/bin/bash
# Both programs under -6 over ::1, inside a network namespace of the test's
# own, so no datagram leaves it: a download and an upload with their log
# records, --verbose and --trace, --allow admitting and refusing, --bind ::,
# and the refusals of an IPv6 address without -6.
# Usage: ipv6.sh PULSEHUB PULSETAP. Status 77 where no namespace or no ::1
# can be had.
hub=$(realpath "$1") tap=$(realpath "$2") || exit 1
. "${0%/*}/../lib/own_loopback.sh" || exit 1
own_loopback 200 "$0" "$@"

WORK=$(mktemp -d) || exit 1
trap 'rm -rf "$WORK"' EXIT
failed=0
expect() {  # what, got, wanted
    if [ "$2" != "$3" ]; then
        echo "FAIL $1: got '$2', wanted '$3'"
        failed=1
    fi
}
expect_line() {  # what, file, extended regular expression a line must match
    tr -d '\r' <"$2" | grep -Eq "$3" || { echo "FAIL $1: no line like '$3' in:"; cat "$2"; failed=1; }
}
# Starts pulsehub in the background in $WORK/$1 and waits (bounded) until
# its --verbose says it is bound; HUB is its pid.
start_hub() {
    local dir=$WORK/$1
    shift
    mkdir -p "$dir"
    (cd "$dir" && exec timeout -k 2 30 "$hub" -v "$@" >out 2>err) &
    HUB=$!
    for _ in $(seq 100); do
        grep -q 'bound UDP' "$dir/err" 2>/dev/null && return
        sleep 0.1
    done
    echo "FAIL pulsehub did not bind: $(cat "$dir/err")"
    exit 1
}
client() {  # dir, arguments...
    local dir=$WORK/$1
    shift
    mkdir -p "$dir"
    (cd "$dir" && timeout -k 2 30 "$tap" "$@" >out 2>err)
}

# A download: the start request from ::1 is allowed, three datagrams of
# "hello\r\n\0" come back, and every address shows in IPv6 text.
start_hub down-s -6 --bind ::1 --allow ::1 --trace trace.txt 47100 3 1 hello
client down-c -6 -v --bind ::1 47100 ::1
expect "download client status" $? 0
wait $HUB
expect "download server status" $? 0
expect "download client console" "$(cat "$WORK/down-c/out")" "Done"
expect "download server console" "$(cat "$WORK/down-s/out")" "47100"
expect_line "client address line" "$WORK/down-c/clientlogdown.txt" '^Client IP address: ::1$'
expect_line "client count" "$WORK/down-c/clientlogdown.txt" '^Datagrams received: 3 $'
expect_line "client bytes" "$WORK/down-c/clientlogdown.txt" '^Bytes Received: 24 $'
expect_line "server count" "$WORK/down-s/serverlogdown.txt" '^Datagrams Sent: 3$'
expect_line "server verbose" "$WORK/down-s/err" '^pulsehub: start request from \[::1\]:[0-9]+; 0 from'
expect_line "client verbose" "$WORK/down-c/err" '^pulsetap: bound UDP \[::1\]:[0-9]+ \(--bind\)$'
expect_line "trace header" "$WORK/down-s/trace.txt" ' local=\[::1\]:47100 '
expect_line "trace start request" "$WORK/down-s/trace.txt" '^r S 1 8 [0-9]+ [0-9-]+ \[::1\]:[0-9]+$'

# An upload to a server listening on every interface (--bind ::) that
# admits ::1 by its prefix.
start_hub up-s -6 --bind :: --allow ::1/128 47101
client up-c -6 --bind ::1 47101 ::1 4 1 hey
expect "upload client status" $? 0
wait $HUB
expect "upload server status" $? 0
expect_line "upload client address line" "$WORK/up-c/clientlogup.txt" '^Client IP address: ::1$'
expect_line "upload server count" "$WORK/up-s/serverlogup.txt" '^Datagrams received: 4 $'
expect_line "upload server bytes" "$WORK/up-s/serverlogup.txt" '^Bytes Received: 24 $'
expect_line "upload server bound" "$WORK/up-s/err" '^pulsehub: bound UDP \[::\]:47101 \(--bind\)$'

# A source outside the allowed prefix counts nothing: the server is still
# waiting (and is stopped) after the client's end markers have gone.
start_hub refuse-s -6 --bind ::1 --allow 2001:db8::/32 47102
client refuse-c -6 --bind ::1 47102 ::1 4 1 hey
expect "refused client status" $? 0
sleep 0.5
kill -0 $HUB 2>/dev/null || { echo "FAIL an upload from outside --allow ended the run"; failed=1; }
kill -TERM $HUB 2>/dev/null
wait $HUB
grep -q '^Datagrams' "$WORK/refuse-s/serverlogup.txt" &&
    { echo "FAIL datagrams from outside --allow were counted"; failed=1; }

# Without -6 an IPv6 address is refused with the texts of old.
client plain-c 47103 ::1
expect "IPv6 server address without -6" "$(cat "$WORK/plain-c/out")" "Invalid server address: '::1'"
(cd "$WORK" && timeout 10 "$hub" --bind ::1 47103 >plain-s.out 2>&1)
expect "IPv6 bind address without -6" "$(cat "$WORK/plain-s.out")" "Invalid bind address: '::1'"
client zone-c -6 47103 fe80::1%no-such-interface
expect "unknown zone" "$(cat "$WORK/zone-c/out")" "Invalid server address: 'fe80::1%no-such-interface'"

[ $failed = 0 ] && echo "IPv6 download, upload and --allow over ::1 as over IPv4"
exit $failed
