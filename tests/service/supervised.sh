#!/bin/bash
# pulsehub as its unit runs it, where no systemd can run: a small
# supervisor reads the unit's ExecStart=, WorkingDirectory= and
# EnvironmentFile=, runs that command line in the server host's namespace as
# an unprivileged user with no new privileges, in its state folder, and
# restarts it after a failure as Restart=on-failure would. pulsetap measures
# against it three times from the client host; then the stop that systemctl
# would send ends it with every record complete, and the supervisor takes
# that status as the unit's success.
# Usage: supervised.sh UNIT_TEMPLATE PULSEHUB PULSETAP
TEST_NAME=service-supervised
. "${0%/*}/../twohost/hosts.sh" || exit 1
twohost_require setpriv ss
[ -f "$1" ] && hub=$(program "$2") && tap=$(program "$3") ||
    fail "usage: supervised.sh UNIT_TEMPLATE PULSEHUB PULSETAP"
"$hub" --help 2>&1 | grep -q -- '--serve' || skip "this pulsehub cannot serve (no --serve)"
twohost_create
port=47001 count=200 runs=3

# The unit as installed, the program where the unit's user can reach it.
chmod 755 "$WORK"
mkdir -p "$WORK/bin" "$WORK/etc/pulsehub" "$WORK/state/pulsehub/test"
cp "$hub" "$WORK/bin/pulsehub"
sed "s#@PULSEHUB_PATH@#$WORK/bin/pulsehub#" "$1" >"$WORK/pulsehub@.service"
printf 'PULSEHUB_ARGS=--allow %s %s %s 1 pulse\n' "$CLIENT_ADDR" "$port" "$count" \
    >"$WORK/etc/pulsehub/test.conf"
chown nobody "$WORK/state/pulsehub/test"

# unit_value KEY: the unit's value of KEY, for instance "test", with the
# state folder and /etc/pulsehub under $WORK.
unit_value() {
    sed -n "s/^$1=//p" "$WORK/pulsehub@.service" | head -n 1 |
        sed -e "s#%i#test#g" -e "s#%S#$WORK/state#g" -e "s#/etc/pulsehub#$WORK/etc/pulsehub#g"
}
exec_start=$(unit_value ExecStart)
folder=$(unit_value WorkingDirectory)
env_file=$(unit_value EnvironmentFile)
[ -n "$exec_start" ] && [ -d "$folder" ] && [ -f "$env_file" ] ||
    fail "the unit lacks ExecStart=, WorkingDirectory= or EnvironmentFile=: $(cat "$WORK/pulsehub@.service")"
grep -q '^DynamicUser=yes' "$WORK/pulsehub@.service" && grep -q '^NoNewPrivileges=yes' "$WORK/pulsehub@.service" ||
    fail "the unit no longer runs as a dynamic user without new privileges"
# An environment file's KEY=VALUE, read as systemd reads it (not a shell
# script); an unbraced $VAR is then split at white space, as read -a does.
PULSEHUB_ARGS=$(sed -n 's/^PULSEHUB_ARGS=//p' "$env_file")
read -r -a words <<<"${exec_start//\$PULSEHUB_ARGS/$PULSEHUB_ARGS}"
[ "${words[0]}" = "$WORK/bin/pulsehub" ] || fail "ExecStart= runs ${words[0]}"

# The supervisor: status 0 or 143 (SuccessExitStatus=) ends it, any other
# restarts the command, at most three times.
supervise() {
    local restarts=0 status
    while :; do
        status=0
        ip netns exec "$SERVER_NS" setpriv --reuid=nobody --regid=nogroup --clear-groups \
            --no-new-privs env -C "$folder" "${words[@]}" >>"$WORK/served.out" 2>&1 </dev/null &
        echo $! >"$WORK/served.pid"
        wait $! || status=$?
        echo "status $status" >>"$WORK/supervisor.log"
        case $status in 0|143) return 0 ;; esac
        restarts=$((restarts + 1))
        [ $restarts -le 3 ] || return 1
        sleep 1
    done
}
supervise &
supervisor=$!
twohost_output[$supervisor]=$WORK/served.out
wait_for_udp_port "$SERVER_NS" "$port" "$supervisor"

for run in $(seq $runs); do
    out=$(run_on client 30 "$tap" -- "$port" "$SERVER_ADDR" 2>&1) ||
        fail "pulsetap's run $run against the served pulsehub failed: $out / $(cat "$WORK/served.out")"
    expect "pulsetap's run $run" "$out" "Done"
done
served=$(cat "$WORK/served.pid")
# Its last record is written at the end of its end markers, after the
# client has gone: the stop comes once it is there (10 s at most).
for i in $(seq 100); do
    [ "$(grep -c '^Bytes Sent' "$folder/serverlogdown.txt" 2>/dev/null)" -ge $runs ] && break
    sleep 0.1
done
kill -TERM "$served"
wait "$supervisor" || fail "the supervisor saw a failure: $(cat "$WORK/supervisor.log") / $(cat "$WORK/served.out")"
expect "the supervisor's record" "$(cat "$WORK/supervisor.log")" "status 143"

log=$folder/serverlogdown.txt
expect "the log's owner" "$(stat -c %U "$log")" nobody
expect "records" "$(grep -c '^Downloading: ' "$log")" $runs
expect "complete records" "$(tr -d '\r' <"$log" | grep -c "^Datagrams Sent: $count\$")" $runs
expect "the client's records" "$(tr -d '\r' <"$WORK/client/clientlogdown.txt" | grep -c "^Datagrams received: $count \$")" $runs
say "the unit's command line served $runs downloads of $count datagrams as nobody and stopped cleanly"
