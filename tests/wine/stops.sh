#!/bin/bash
# stops.sh CASE HUB TAP PORT: how a Windows program ends other than by
# finishing its measurement. Ctrl-C reaches a program under Wine as SIGINT.
set -eu
. "$(dirname "$0")/common.sh"
case_name=$1 hub=$2 tap=$3 port=$4

case $case_name in
receive)
  # Interrupted while blocked in a receive, after two datagrams: the record
  # so far reaches the file, and the status is 128 + SIGINT.
  start "$work/hub" hub "$hub" "$port"
  pid=$last_pid
  await_port "$port" 30
  datagram "$port" 'ab\r\n\0'
  datagram "$port" 'ab\r\n\0'
  await_drained "$port" 30
  kill -INT "$pid"
  finish "$pid" 30
  [ "$status" -eq 130 ] || fail "interrupted server ended with status $status"
  expect_output "$work/hub/hub.out" ''
  expect_record "$work/hub/serverlogup.txt" 'Uploading:\r\nBeginning Time: T\r\nDelay times: 9 '
  ;;
pause)
  # Interrupted during a pause of a minute: it ends at once, not after the
  # pause, and the record stops where the run was.
  start "$work/tap" tap "$tap" "$port" 127.0.0.1 2 60000 x
  pid=$last_pid
  await_text "$work/tap/clientlogup.txt" 'Beginning Time: ' 30
  kill -INT "$pid"
  finish "$pid" 30
  [ "$status" -eq 130 ] || fail "interrupted client ended with status $status"
  expect_record "$work/tap/clientlogup.txt" \
    'Uploading\r\nClient IP address: 127.0.0.1\r\nBeginning Time: T\r\nDelay Times: '
  ;;
bind)
  # A port already held on the address: the bind failure message, status 1,
  # and the upload record stops after its time line. The first server still
  # measures normally when an end marker comes.
  start "$work/first" hub "$hub" "$port"
  first=$last_pid
  await_port "$port" 30
  start "$work/second" hub "$hub" "$port"
  finish "$last_pid" 30
  [ "$status" -eq 1 ] || fail "second server ended with status $status"
  expect_output "$work/second/hub.out" 'Could not bind name to socket.\r\n'
  expect_record "$work/second/serverlogup.txt" 'Uploading:\r\nBeginning Time: T\r\n'
  datagram "$port" 'THE END\r\n\0'
  finish "$first" 30
  [ "$status" -eq 0 ] || fail "first server ended with status $status"
  expect_record "$work/first/serverlogup.txt" \
    'Uploading:\r\nBeginning Time: T\r\n\r\nElapsed Time: 9 ms \r\nDatagrams received: 0 \r\nBytes Received: 0 \r\n'
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "ok: $case_name"
