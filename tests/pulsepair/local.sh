#!/bin/bash
# pulsepair without SSH: its command line refuses what could reach a shell or
# the programs wrongly, before anything runs, and a measurement between
# "local" and "local" comes home and is reported.
# Usage: local.sh PULSEPAIR PULSEHUB PULSETAP PULSEREPORT
TEST_NAME=pulsepair-local
say() { printf '%s: %s\n' "$TEST_NAME" "$*"; }
fail() { say "FAILED: $*"; exit 1; }
pair=$1 hub=$2 tap=$3 report=$4
for f in "$pair" "$hub" "$tap" "$report"; do [ -x "$f" ] || fail "usage: local.sh PULSEPAIR PULSEHUB PULSETAP PULSEREPORT"; done
command -v python3 >/dev/null || { say "skipped: needs python3"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/pulsepair.XXXXXX") || fail "cannot make a temporary folder"
trap 'rm -rf "$work"' EXIT
cd "$work" || fail "cannot enter $work"
export HOME=$work/home
mkdir "$HOME"

# Each refused command line: exit 2, its message, and no folder made here
# or on the "hosts".
while IFS='|' read -r args message; do
    eval "set -- $args"
    status=0
    timeout 30 "$pair" --out "$work/out" "$@" >"$work/out.txt" 2>"$work/err.txt" || status=$?
    [ "$status" -eq 2 ] || fail "[$args]: status $status, expected 2: $(cat "$work/err.txt")"
    grep -qF -- "$message" "$work/err.txt" || fail "[$args]: no '$message' in: $(cat "$work/err.txt")"
    [ ! -e "$work/out" ] && [ ! -e "$HOME/pulsepair" ] || fail "[$args]: something was made"
done <<'EOF'
'a;touch x' local|invalid host: 'a;touch x'
local '$(id)'|invalid host: '$(id)'
-- -oProxyCommand=x local|invalid host: '-oProxyCommand=x'
'user@@host' local|invalid host
'' local|invalid host: ''
-s 4094 local local|invalid size: '4094'
--sizes 16,x local local|invalid size list: '16,x'
--pauses 1,-2 local local|invalid pause list
-m hi -s 3 local local|give either --message or --size
--server-bind 10.0.0 local local|invalid address: '10.0.0'
-P 65536 local local|invalid port: '65536'
-n -1 local local|invalid count
local|the following arguments are required: CLIENT
--version 1 local local|unrecognized arguments: --version
EOF
expect_version=$("$pair" --version) || fail "--version failed"
case $expect_version in "pulsepair "[0-9]*) ;; *) fail "--version printed '$expect_version'" ;; esac

# A download between this host and itself, the programs named by relative
# paths from here.
ln -s "$hub" ./hub && ln -s "$tap" ./tap
status=0
timeout -k 5 120 "$pair" --hub ./hub --tap ./tap --report "$report" --out "$work/out" \
    -n 30 -p 1 -s 60 local local >"$work/out.txt" 2>"$work/err.txt" || status=$?
[ "$status" -eq 0 ] || fail "local download: status $status: $(cat "$work/out.txt" "$work/err.txt")"
folder=$(ls -1d "$work"/out/down-30x63B-1ms-*) || fail "no measurement folder: $(ls -R "$work/out")"
for log in serverlogdown.txt clientlogdown.txt; do
    role=${log%%log*}
    cmp -s "$folder/$log" "$HOME/pulsepair/$(basename "$folder")/$role/$log" ||
        fail "$log at home differs from the host's copy"
done
tr -d '\r' <"$folder/clientlogdown.txt" | grep -qx "Bytes Received: $((30 * 63)) " ||
    fail "the client's record: $(cat "$folder/clientlogdown.txt")"
grep -q "loss *0 of 30 datagrams" "$work/out.txt" || fail "no report: $(cat "$work/out.txt")"
[ -s "$folder/report.svg" ] && [ -s "$folder/report.json" ] || fail "report files missing in $folder"
say "refused command lines and a local measurement behave"
