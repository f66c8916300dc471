#!/bin/bash
# trace.sh HUB TAP PORT: --trace on the Windows programs under Wine, in each
# direction. The header names the performance counter and user-space
# arrival times; every datagram has its line, in order, ended by a line
# feed alone; no receive line has a kernel stamp; times never run backwards.
set -eu
. "$(dirname "$0")/common.sh"
hub=$1 tap=$2 port=$3
[ -x "$hub" ] || fail "no program $hub"
[ -x "$tap" ] || fail "no program $tap"

# check_trace FILE PROGRAM MODE SIDE SEQUENCE: the header's fields and the
# kinds and numbers of the lines after it (as "sP1 sP2 ...").
check_trace() {
  local file=$1 program=$2 mode=$3 side=$4 want=$5 got
  [ -f "$file" ] || fail "no trace $file"
  grep -q $'\r' "$file" && fail "$file: a line ends in CR LF"
  head -n 1 "$file" | grep -q "^pulsetrace 1 program=$program mode=$mode side=$side clock=QueryPerformanceCounter arrival=user " ||
    fail "$file: header $(head -n 1 "$file")"
  tail -n 1 "$file" | grep -q '^end realtime_minus_clock_ns=-\?[0-9]*$' || fail "$file: no end line"
  got=$(awk 'NR > 1 && $1 != "end" { printf "%s%s%s%s", sep, $1, $2, $3; sep = " " }' "$file")
  [ "$got" = "$want" ] || fail "$file: lines '$got', expected '$want'"
  awk 'NR > 1 && $1 == "r" && $6 != "-" { exit 1 }' "$file" || fail "$file: a receive line has an arrival stamp"
  awk 'NR > 1 && $1 != "end" { if ($5 < last) exit 1; last = $5 }' "$file" || fail "$file: times run backwards"
}

sequence() {  # sequence PREFIX COUNT: "PREFIX1 PREFIX2 ..."
  local i out=""
  for i in $(seq "$2"); do out="$out${out:+ }$1$i"; done
  echo "$out"
}

start "$work/hub" hub-up "$hub" --trace hub.trace "$port"
hub_pid=$last_pid
await_port "$port" 30
start "$work/tap" tap-up "$tap" --trace tap.trace "$port" 127.0.0.1 5 2 hello
finish "$last_pid" 30
[ "$status" -eq 0 ] || fail "upload client ended with status $status"
finish "$hub_pid" 30
[ "$status" -eq 0 ] || fail "upload server ended with status $status"
check_trace "$work/tap/tap.trace" pulsetap upload send "$(sequence sP 5) $(sequence sE 100)"
check_trace "$work/hub/hub.trace" pulsehub upload receive "$(sequence rP 5) rE1"

down=$((port + 1))
start "$work/hub" hub-down "$hub" --trace hub.trace "$down" 3 1 abcdefgh
hub_pid=$last_pid
await_port "$down" 30
start "$work/tap" tap-down "$tap" --trace tap.trace "$down" 127.0.0.1
finish "$last_pid" 30
[ "$status" -eq 0 ] || fail "download client ended with status $status"
finish "$hub_pid" 30
[ "$status" -eq 0 ] || fail "download server ended with status $status"
check_trace "$work/hub/hub.trace" pulsehub download send "rS1 $(sequence sP 3) $(sequence sE 100)"
check_trace "$work/tap/tap.trace" pulsetap download receive "sS1 $(sequence rP 3) rE1"
echo "ok: traces of $(basename "$hub") and $(basename "$tap"), both directions"
