#!/bin/bash
# pair.sh HUB TAP PORT [6]: a whole measurement in each direction between
# HUB and TAP (each a Linux program or a Windows .exe run under Wine), on
# the loopback address: 127.0.0.1, or with 6 ::1 (both programs under -6,
# bound to it). Every record must be the same bytes, up to the values that
# change from run to run, whichever system wrote it.
set -eu
. "$(dirname "$0")/common.sh"
hub=$1 tap=$2 port=$3 family=${4:-4}
loopback=127.0.0.1 options=()
if [ "$family" = 6 ]; then
  # Wine answers the host-name lookup from the adapters, and a namespace
  # with loopback alone may give it no IPv6 one: both are told to bind ::1.
  ip -6 addr show dev lo | grep -q 'inet6 ::1/128' || fail "no ::1 in this namespace"
  loopback=::1 options=(-6 --bind ::1)
fi
[ -x "$hub" ] || fail "no program $hub"
[ -x "$tap" ] || fail "no program $tap"
# A Windows program's console is in text mode: its line feeds come out as CR LF.
line_end() { case $1 in *.exe) echo '\r\n' ;; *) echo '\n' ;; esac; }

# Upload: five datagrams "hello\r\n" + NUL, 2 ms apart.
start "$work/hub" hub-up "$hub" "${options[@]}" "$port"
hub_pid=$last_pid
await_port "$port" 30
start "$work/tap" tap-up "$tap" "${options[@]}" "$port" "$loopback" 5 2 hello
finish "$last_pid" 30
[ "$status" -eq 0 ] || fail "upload client ended with status $status"
finish "$hub_pid" 30
[ "$status" -eq 0 ] || fail "upload server ended with status $status"
expect_output "$work/hub/hub-up.out" ''
expect_output "$work/tap/tap-up.out" ''

# Download: three datagrams "abcdefgh\r\n" + NUL, 1 ms apart.
down=$((port + 1))
start "$work/hub" hub-down "$hub" "${options[@]}" "$down" 3 1 abcdefgh
hub_pid=$last_pid
await_port "$down" 30
start "$work/tap" tap-down "$tap" "${options[@]}" "$down" "$loopback"
finish "$last_pid" 30
[ "$status" -eq 0 ] || fail "download client ended with status $status"
finish "$hub_pid" 30
[ "$status" -eq 0 ] || fail "download server ended with status $status"
expect_output "$work/hub/hub-down.out" "$down$(line_end "$hub")"
expect_output "$work/tap/tap-down.out" 'Done'

expect_record "$work/hub/serverlogup.txt" \
  'Uploading:\r\nBeginning Time: T\r\nDelay times: 9 9 9 9 \r\nElapsed Time: 9 ms \r\nDatagrams received: 5 \r\nBytes Received: 40 \r\n'
expect_record "$work/tap/clientlogup.txt" \
  "Uploading\r\nClient IP address: $loopback\r\n"'Beginning Time: T\r\nDelay Times: 9 9 9 9 9 \r\nElapsed Time: 9 ms\r\nDatagrams Sent: 5\r\nBytes Sent: 40\r\n'
expect_record "$work/hub/serverlogdown.txt" \
  'Downloading: \r\nBeginning Time: T\r\nDelay Times: 9 9 9 \r\nElapsed Time: 9 ms\r\nDatagrams Sent: 3\r\nBytes Sent: 33\r\n'
expect_record "$work/tap/clientlogdown.txt" \
  "Downloading\r\nClient IP address: $loopback\r\n"'Beginning Time: T\r\nDelay times: 9 9 \r\nElapsed Time: 9 ms \r\nDatagrams received: 3 \r\nBytes Received: 33 \r\n'
echo "ok: $(basename "$hub") and $(basename "$tap"), both directions over $loopback"
