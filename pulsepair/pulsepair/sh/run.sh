# Sent to a host on standard input of "sh -s", after the assignments of
# program, base, name, role, limit, bind_wait and want_bound and a "set --"
# of the program's arguments (remote.Runner). Makes the fresh folder, starts
# the program in it, reports its pid, (on the server) the address and port
# it bound, and its status. A watchdog ends the program with SIGTERM after
# the time limit even when the controlling pulsepair has gone (SIGKILL 10 s
# later, should it not end). Standard error carries the script's own lines:
# the program's standard error joins its standard output, so nothing it
# prints can pass for them.
exec </dev/null
mark=@pulsepair
case $program in
/*) ;;
*/*) program=$(pwd -P)/$program ;;
esac
if ! command -v "$program" >/dev/null 2>&1; then
  echo "$mark missing" >&2
  exit 0
fi
if ! mkdir -p -- "$base/$name" || ! mkdir -- "$base/$name/$role" || ! cd -- "$base/$name/$role"; then
  echo "$mark nofolder" >&2
  exit 0
fi
echo "$mark folder $(pwd -P)" >&2
if [ "$want_bound" = 1 ] && [ ! -r /proc/net/udp ]; then
  echo "$mark noproc" >&2
  exit 0
fi
"$program" "$@" 2>&1 &
pid=$!
echo "$mark pid $pid" >&2
( trap 'kill $s 2>/dev/null; exit 0' TERM
  sleep "$limit" & s=$!
  wait $s && kill -TERM $pid 2>/dev/null &&
    { sleep 10 & s=$!; wait $s && kill -KILL $pid 2>/dev/null; } ) >/dev/null 2>&1 &
watch=$!
if [ "$want_bound" = 1 ]; then
  endian=$(printf '\001\000\000\000' | od -An -tu4 | tr -d ' \n')
  i=0
  while :; do
    found=
    for ino in $(ls -l "/proc/$pid/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\].*/\1/p'); do
      found=$(awk -v ino="$ino" '$10 == ino { print $2; exit }' /proc/net/udp /proc/net/udp6 2>/dev/null)
      [ -n "$found" ] && break
    done
    if [ -n "$found" ]; then echo "$mark bound $found $endian" >&2; break; fi
    kill -0 $pid 2>/dev/null || break
    i=$((i + 1))
    if [ $i -ge $((bind_wait * 20)) ]; then echo "$mark nobind" >&2; break; fi
    sleep 0.05 2>/dev/null || sleep 1
  done
fi
wait $pid
status=$?
kill -TERM $watch 2>/dev/null
echo "$mark status $status" >&2
