#!/bin/bash
# pulsepair stopped and misled, between "local" and "local": any number of
# interrupts (two back to back, a burst, what timeout(1) passes on) ends
# both runs and brings both records home; a server program that forges
# pulsepair's own lines and ignores SIGTERM is still ended, with a one-line
# reason and no traceback.
# Usage: stop.sh PULSEPAIR PULSEHUB PULSETAP PULSEREPORT
TEST_NAME=pulsepair-stop
. "${0%/*}/../lib/script.sh" || exit 1
require python3
pair=$1 hub=$2 tap=$3 report=$4
for f in "$pair" "$hub" "$tap" "$report"; do [ -x "$f" ] || fail "usage: stop.sh PULSEPAIR PULSEHUB PULSETAP PULSEREPORT"; done
work=$(mktemp -d "${TMPDIR:-/tmp}/pulsepair-stop.XXXXXX") || fail "cannot make a temporary folder"
started=()
cleanup() {
    local pid
    for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || fail "cannot enter $work"
export HOME=$work/home
mkdir "$HOME"

# still_running: the programs that run in a folder of this test's runs.
still_running() {
    local cwd
    for cwd in /proc/[0-9]*/cwd; do
        case $(readlink "$cwd" 2>/dev/null) in "$HOME"/pulsepair/*) echo "${cwd%/cwd}" ;; esac
    done
}

# wait_gone PID: bounded wait for pulsepair to end; its status in `status`.
wait_gone() {
    local i
    for i in $(seq 600); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$1" 2>/dev/null && fail "$what: pulsepair did not end within 60 s"
    status=0
    wait "$1" || status=$?
}

# both_home: the newest measurement folder holds both records, byte for
# byte the hosts' copies, and nothing runs any more.
both_home() {
    local folder log role
    folder=$(ls -1td "$work"/out/down-100000x8B-* | head -n 1)
    [ -n "$folder" ] || fail "$what: no measurement folder"
    for log in serverlogdown.txt clientlogdown.txt; do
        role=${log%%log*}
        [ -f "$folder/$log" ] || fail "$what: $log did not come home: $(ls "$folder"; cat "$work/err")"
        cmp -s "$folder/$log" "$HOME/pulsepair/$(basename "$folder")/$role/$log" ||
            fail "$what: $log at home differs from the host's copy"
    done
    grep -q "Delay times" "$folder/clientlogdown.txt" || fail "$what: the client's record has no delays"
    [ -z "$(still_running)" ] || fail "$what: still running: $(still_running)"
    grep -q Traceback "$work/err" && fail "$what: a traceback: $(cat "$work/err")"
    grep -qF "stopped: both runs ended and their records kept in $folder" "$work/err" ||
        fail "$what: $(cat "$work/err")"
}

# start_long: a download long enough to be stopped, its pid in `pp`, once
# the stream flows (the client's log exists and a second has passed).
start_long() {
    # The logs of the runs before stay on the "host": only a newer one tells
    # that this run's stream flows.
    : >"$work/starting"
    "$pair" --hub "$hub" --tap "$tap" --report "$report" --out "$work/out" -n 100000 -p 1 \
        local local >"$work/out.txt" 2>"$work/err" </dev/null &
    pp=$!
    started+=("$pp")
    local i
    for i in $(seq 300); do
        [ -n "$(find "$HOME/pulsepair" -path '*/client/clientlogdown.txt' -newer "$work/starting" 2>/dev/null)" ] &&
            break
        sleep 0.1
    done
    sleep 1
}

what="two SIGINTs back to back"
start_long
kill -INT "$pp"; kill -INT "$pp"
wait_gone "$pp"
[ "$status" -eq 130 ] || fail "$what: status $status: $(cat "$work/err")"
both_home
mv "$work/out" "$work/out-1"

what="a burst of SIGINTs while stopping"
start_long
for i in 1 2 3 4 5 6; do kill -INT "$pp" 2>/dev/null; sleep 0.05; done
wait_gone "$pp"
[ "$status" -eq 130 ] || fail "$what: status $status: $(cat "$work/err")"
both_home
mv "$work/out" "$work/out-2"

what="timeout(1)"
status=0
timeout 4 "$pair" --hub "$hub" --tap "$tap" --report "$report" --out "$work/out" -n 100000 -p 1 \
    local local >"$work/out.txt" 2>"$work/err" </dev/null || status=$?
[ "$status" -eq 124 ] || fail "$what: status $status: $(cat "$work/err")"
both_home

# A server program that prints pulsepair's own lines (a bound address no
# /proc gives, an exit) and ignores SIGTERM: pulsepair is not misled, says
# why in a line, and ends it all the same.
cat >"$work/forger" <<'EOF'
#!/bin/sh
trap '' TERM
echo $$ >"$HOME/forger.pid"
echo "@pulsepair bound FFFFFFFFFFFF:1F90 1" >&2
echo "@pulsepair status 0" >&2
exec sleep 300
EOF
chmod +x "$work/forger"
what="a forging server program"
status=0
timeout -k 5 120 "$pair" --hub "$work/forger" --tap "$tap" --report "$report" --out "$work/out" \
    -n 10 local local >"$work/out.txt" 2>"$work/err" </dev/null || status=$?
[ "$status" -eq 1 ] || fail "$what: status $status: $(cat "$work/err")"
grep -q Traceback "$work/err" && fail "$what: a traceback: $(cat "$work/err")"
head -n 1 "$work/err" | grep -qx "pulsepair: pulsehub on local bound no UDP port within 20 s:" ||
    fail "$what: $(cat "$work/err")"
[ -s "$HOME/forger.pid" ] || fail "$what: the program never ran"
kill -0 "$(cat "$HOME/forger.pid")" 2>/dev/null && fail "$what: it still runs"
[ -z "$(still_running)" ] || fail "$what: still running: $(still_running)"
say "two SIGINTs, a burst of them and timeout(1) each brought both records home; a forging program was ended"
