#!/bin/bash
# pulsepair over IPv6 between "local" and "local", inside a network
# namespace of the test's own (lo and ::1 only), so that no datagram leaves
# it: a download whose family is seen in the bracketed address given, and an
# upload under -6 to a server bound to every address (its port read from
# /proc/net/udp6, ::1 then the address to send to).
# Usage: ipv6.sh PULSEPAIR PULSEHUB PULSETAP PULSEREPORT
TEST_NAME=pulsepair-ipv6
. "${0%/*}/../lib/script.sh" || exit 1
require python3 unshare ip
pair=$(realpath "$1") hub=$(realpath "$2") tap=$(realpath "$3") report=$(realpath "$4") ||
    fail "usage: ipv6.sh PULSEPAIR PULSEHUB PULSETAP PULSEREPORT"
. "${0%/*}/../lib/own_loopback.sh" || exit 1
own_loopback 200 "$0" "$@"
[ -r /proc/net/udp6 ] || skip "no /proc/net/udp6"
work=$(mktemp -d "${TMPDIR:-/tmp}/pulsepair6.XXXXXX") || fail "cannot make a temporary folder"
trap 'rm -rf "$work"' EXIT
cd "$work" || fail "cannot enter $work"
export HOME=$work/home
mkdir "$HOME"

run_pair() {  # what, pulsepair's arguments...
    local what=$1 status=0
    shift
    timeout -k 5 100 "$pair" --hub "$hub" --tap "$tap" --report "$report" --out "$work/out" "$@" \
        >"$work/out.txt" 2>"$work/err.txt" || status=$?
    [ "$status" -eq 0 ] || fail "$what: status $status: $(cat "$work/out.txt" "$work/err.txt")"
}

# The family from the address alone: pulsehub and pulsetap both get -6 and
# the address without its brackets.
run_pair "download" -n 20 --server-bind '[::1]' --client-bind ::1 local local
folder=$(ls -1d "$work"/out/down-20x8B-1ms-*) || fail "no download folder: $(ls -R "$work/out")"
tr -d '\r' <"$folder/clientlogdown.txt" | grep -qx 'Client IP address: ::1' ||
    fail "the client's record: $(cat "$folder/clientlogdown.txt")"
grep -q "loss *0 of 20 datagrams" "$work/out.txt" || fail "download report: $(cat "$work/out.txt")"
grep -qF "48 bytes of IPv6 and UDP header" "$folder/report.txt" || fail "IP rate: $(cat "$folder/report.txt")"

# -6 and pulsehub bound to every address: pulsetap is sent to ::1.
run_pair "upload" -6 -d up -n 20 --server-bind :: --client-bind ::1 local local
folder=$(ls -1d "$work"/out/up-20x8B-1ms-*) || fail "no upload folder: $(ls -R "$work/out")"
python3 - "$folder/pulsepair.json" <<'PY' || fail "upload summary: $(cat "$folder/pulsepair.json")"
import json, sys
s = json.load(open(sys.argv[1]))
assert s["ok"] and s["server_bound"] == "::" and s["server_address"] == "::1", s
assert s["report"]["loss"]["received"] == 20, s["report"]["loss"]
PY

# An address of the other family is refused before anything runs.
status=0
timeout 30 "$pair" --out "$work/refused" -6 --client-bind 127.0.0.1 local local >/dev/null 2>"$work/err.txt" ||
    status=$?
[ "$status" -eq 2 ] && grep -qF "is an IPv4 address, but the measurement is over IPv6" "$work/err.txt" ||
    fail "a mixed command line: status $status: $(cat "$work/err.txt")"
[ ! -e "$work/refused" ] || fail "a refused command line made its folder"
say "a download and an upload over ::1, the family asked for or seen"
