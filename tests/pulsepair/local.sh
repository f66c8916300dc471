#!/bin/bash
# pulsepair without SSH: its command line refuses what could reach a shell or
# the programs wrongly, before anything runs, and a measurement between
# "local" and "local" comes home and is reported.
# Usage: local.sh PULSEPAIR PULSEHUB PULSETAP PULSEREPORT
TEST_NAME=pulsepair-local
. "${0%/*}/../lib/script.sh" || exit 1
require python3
pair=$1 hub=$2 tap=$3 report=$4
for f in "$pair" "$hub" "$tap" "$report"; do [ -x "$f" ] || fail "usage: local.sh PULSEPAIR PULSEHUB PULSETAP PULSEREPORT"; done
work=$(mktemp -d "${TMPDIR:-/tmp}/pulsepair.XXXXXX") || fail "cannot make a temporary folder"
trap 'rm -rf "$work"' EXIT
cd "$work" || fail "cannot enter $work"
export HOME=$work/home
mkdir "$HOME"

# Each refused command line: exit 2, its message (control characters shown
# as escapes, never raw), and nothing made here or on the "hosts". Every
# host and every value that reaches a host, a file or a command line is fed
# a newline and other control characters.
: >"$work/out.txt" >"$work/err.txt"
before=$(ls -A "$work")
while IFS='|' read -r args message; do
    eval "set -- $args"
    status=0
    timeout 30 "$pair" --out "$work/out" "$@" >"$work/out.txt" 2>"$work/err.txt" || status=$?
    [ "$status" -eq 2 ] || fail "[$args]: status $status, expected 2: $(cat "$work/err.txt")"
    grep -qF -- "$message" "$work/err.txt" || fail "[$args]: no '$message' in: $(cat "$work/err.txt")"
    [ "$(wc -l <"$work/err.txt")" -le 2 ] || fail "[$args]: more than usage and a line: $(cat "$work/err.txt")"
    ! LC_ALL=C grep -q $'[\x01-\x08\x0b-\x1f\x7f]' "$work/err.txt" || fail "[$args]: a raw control character in the message"
    [ ! -e "$work/out" ] && [ ! -e "$HOME/pulsepair" ] && [ "$(ls -A "$work")" = "$before" ] ||
        fail "[$args]: something was made: $(ls -A "$work")"
done <<'EOF'
'a;touch x' local|invalid host: 'a;touch x'
local '$(id)'|invalid host: '$(id)'
-- -oProxyCommand=x local|invalid host: '-oProxyCommand=x'
'user@@host' local|invalid host
'' local|invalid host: ''
$'local\n' local|invalid host: 'local\n'
local $'alpha\n'|invalid host: 'alpha\n'
$'user\n@host' local|invalid host: 'user\n@host'
$'lo\rcal' local|invalid host: 'lo\rcal'
$'a\tb' local|invalid host: 'a\tb'
local $'local\e[2J'|invalid host: 'local\x1b[2J'
$'local\x7f' local|invalid host: 'local\x7f'
-m $'a\nb' local local|invalid message: 'a\nb' holds a control character
-m $'a\x1b]0;x\x07' local local|invalid message: 'a\x1b]0;x\x07'
-m $'\xc2\x9b' local local|invalid message: '\x9b'
--out $'o\nx' local local|invalid --out: 'o\nx'
--remote-dir $'r\rx' local local|invalid --remote-dir: 'r\rx'
--remote-dir '' local local|invalid --remote-dir: it is empty
--hub $'hub\n' local local|invalid --hub: 'hub\n'
--tap $'t\tap' local local|invalid --tap: 't\tap'
--report $'report\x1b' local local|invalid --report: 'report\x1b'
--ssh-config $'c\nfg' local local|invalid --ssh-config: 'c\nfg'
--ssh-option $'Port=22\nProxyCommand=x' local local|invalid --ssh-option: 'Port=22\nProxyCommand=x'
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
# A message that is not UTF-8 travels as the bytes it was given.
status=0
timeout -k 5 120 "$pair" --hub "$hub" --tap "$tap" --report "$report" --out "$work/bytes" \
    -n 5 -m $'\xff\xfe' local local >"$work/out.txt" 2>"$work/err.txt" || status=$?
[ "$status" -eq 0 ] || fail "a message of bytes: status $status: $(cat "$work/out.txt" "$work/err.txt")"
folder=$(ls -1d "$work"/bytes/down-5x5B-1ms-*) || fail "a message of bytes: no folder: $(ls -R "$work/bytes")"
tr -d '\r' <"$folder/clientlogdown.txt" | grep -qx "Bytes Received: 25 " ||
    fail "a message of bytes: the client's record: $(cat "$folder/clientlogdown.txt")"

# A sweep whose bursts are too short to time: every row ran, and each says
# so instead of a rate.
status=0
timeout -k 5 120 "$pair" --hub "$hub" --tap "$tap" --report "$report" --out "$work/sweep" \
    -n 20 --pauses 0 --sizes 16,100 --json local local >"$work/out.txt" 2>"$work/err.txt" || status=$?
[ "$status" -eq 0 ] || fail "sweep: status $status: $(cat "$work/out.txt" "$work/err.txt")"
python3 - "$work/out.txt" <<'PY' || fail "sweep: $(cat "$work/out.txt")"
import json, sys
rows = json.load(open(sys.argv[1]))["measurements"]
assert len(rows) == 2 and all(r["ran"] and r["loss_percent"] == 0 for r in rows), rows
assert all(r["received_bits_per_s"] is None and r["offered_bits_per_s"] is None for r in rows), rows
assert all(any("too short to time" in n for n in r["notes"]) for r in rows), rows
PY
# Against running servers (pulsehub --serve), a download and an upload
# each twice: only pulsetap is started, and each measurement brings home the
# one record its server added meanwhile, the upload's header written while
# the server waited included.
if "$hub" --help 2>&1 | grep -q -- '--serve'; then
    mkdir "$work/served-down" "$work/served-up"
    port=$((20000 + $$ % 20000))
    (cd "$work/served-down" && exec timeout -k 5 120 "$hub" --serve --allow 127.0.0.1 -b 127.0.0.1 \
        -- "$port" 40 1 served >out.txt 2>&1 </dev/null) &
    down_pid=$!
    (cd "$work/served-up" && exec timeout -k 5 120 "$hub" --serve -b 127.0.0.1 -- $((port + 1)) \
        >out.txt 2>&1 </dev/null) &
    up_pid=$!
    for i in $(seq 100); do
        [ -s "$work/served-up/serverlogup.txt" ] && [ -n "$(ss -Huan "sport = :$port")" ] && break
        sleep 0.1
    done
    for direction in down up down up; do
        served_port=$port
        [ $direction = up ] && served_port=$((port + 1))
        status=0
        timeout -k 5 120 "$pair" --tap "$tap" --report "$report" --out "$work/served" -d $direction \
            -n 25 --server-running "$served_port" --server-dir "$work/served-$direction" \
            local local >"$work/out.txt" 2>"$work/err.txt" || status=$?
        [ "$status" -eq 0 ] || fail "against a running server ($direction): status $status: $(cat "$work/out.txt" "$work/err.txt")"
    done
    kill -TERM $down_pid $up_pid
    wait $down_pid $up_pid
    python3 - "$work/served" "$work/served-down/serverlogdown.txt" "$work/served-up/serverlogup.txt" <<'PY' ||
import glob, os, sys
folders = sorted(glob.glob(os.path.join(sys.argv[1], "*")))
assert len(folders) == 4, folders
for direction, log, count in (("down", sys.argv[2], 40), ("up", sys.argv[3], 25)):
    served = open(log, "rb").read()
    name = "serverlog%s.txt" % direction
    records = [open(os.path.join(f, name), "rb").read() for f in folders if "/%s-" % direction in f]
    assert len(records) == 2 and records[0] != records[1], (direction, records)
    for record in records:
        assert served.count(record) == 1 and record.startswith(b"Downloading: \r\n" if direction == "down"
                                                              else b"Uploading:\r\n"), record
        assert (b"Datagrams %s: %d" % (b"Sent" if direction == "down" else b"received", count)) in record, record
PY
        fail "the records of the running servers: $(ls -R "$work/served")"
fi
say "refused command lines and local measurements behave"
