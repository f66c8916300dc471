#!/bin/bash
# pulsepair against two test hosts that run Debian's OpenSSH server: the
# two-host fixture's server and client namespaces, each with an sshd on a
# management link to a third namespace, the controller, from which
# pulsepair runs. The keys are made here. The records that pulsepair brings
# home must be byte for byte the ones on the hosts, and each failure must
# come with its own message.
# Usage: ssh.sh PULSEPAIR PULSEHUB PULSETAP PULSEREPORT
TEST_NAME=pulsepair-ssh
. "${0%/*}/../twohost/hosts.sh" || exit 1
twohost_require ss getent ssh ssh-keygen python3 cmp
[ -x /usr/sbin/sshd ] || skip "needs sshd from openssh-server"
pair=$(program "$1") && hub=$(program "$2") && tap=$(program "$3") && report=$(program "$4") ||
    fail "usage: ssh.sh PULSEPAIR PULSEHUB PULSETAP PULSEREPORT"
twohost_create

# --- the controller and the management links ---------------------------------
CTL_NS="pt-$TEST_NAME-$$-ctl"
ip netns add "$CTL_NS" || fail "cannot create the controller's namespace"
twohost_made_ns+=("$CTL_NS")
manage_link() {  # manage_link HOST_NS CTL_IF NET
    ip link add "$2" netns "$CTL_NS" type veth peer name mgmt netns "$1" &&
        ip -n "$CTL_NS" addr add "$3.1/24" dev "$2" && ip -n "$CTL_NS" link set "$2" up &&
        ip -n "$1" addr add "$3.2/24" dev mgmt && ip -n "$1" link set mgmt up ||
        fail "cannot link $1 to the controller"
}
ip -n "$CTL_NS" link set lo up
manage_link "$SERVER_NS" ctl-srv 198.19.1
manage_link "$CLIENT_NS" ctl-cli 198.19.2

# --- keys and an sshd on each host -------------------------------------------
. "${0%/*}/../twohost/sshd.sh" || exit 1
sshd_keys "$WORK/ssh"
keys=$SSHD_KEYS
start_sshd() { sshd_start "$(host_ns "$1")" "$2" "$1"; }  # start_sshd HOST ADDRESS
start_sshd server 198.19.1.2
start_sshd client 198.19.2.2

host_key=$(cut -d' ' -f1,2 "$keys/host.pub")
printf '[198.19.1.2]:2222 %s\n[198.19.2.2]:2222 %s\n' "$host_key" "$host_key" >"$keys/known_hosts"
cat >"$keys/config" <<EOF
Host srv srv-stranger
  HostName 198.19.1.2
Host cli
  HostName 198.19.2.2
Host srv-stranger
  IdentityFile $keys/stranger
Host * !srv-stranger
  IdentityFile $keys/user
Host *
  Port 2222
  User root
  IdentitiesOnly yes
  UserKnownHostsFile $keys/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  LogLevel ERROR
EOF

home=$WORK/home
# pp ARGS...: pulsepair from the controller; its status in `status`, its
# output in $WORK/pp.out and $WORK/pp.err.
pp() {
    status=0
    timeout -k 5 150 ip netns exec "$CTL_NS" "$pair" --ssh-config "$keys/config" \
        --hub "$hub" --tap "$tap" --report "$report" --out "$home" "$@" \
        >"$WORK/pp.out" 2>"$WORK/pp.err" </dev/null || status=$?
}
pp_said() { cat "$WORK/pp.out" "$WORK/pp.err"; }
# newest FOLDER-GLOB: the newest measurement folder pulsepair made.
newest() { ls -1td "$home"/$1 2>/dev/null | head -n 1; }

# same_as_on_hosts FOLDER LOG...: each log came home byte for byte.
same_as_on_hosts() {
    local folder=$1 name log role
    name=$(basename "$folder")
    shift
    for log in "$@"; do
        case $log in server*) role=server ;; *) role=client ;; esac
        [ -f "$folder/$log" ] || fail "$log did not come home into $folder: $(pp_said)"
        cmp -s "$folder/$log" "$WORK/home-$role/pulsepair/$name/$role/$log" ||
            fail "$log at home differs from the one on the $role host"
    done
}

# --- a download: the free port, the address pulsehub bound -------------------
count=40
message="across ssh"
size=$((${#message} + 3))
pp -n $count -p 1 -m "$message" srv cli
[ "$status" -eq 0 ] || fail "download: status $status: $(pp_said)"
down=$(newest "down-${count}x${size}B-1ms-*")
[ -n "$down" ] || fail "download: no measurement folder in $home"
same_as_on_hosts "$down" serverlogdown.txt clientlogdown.txt
expect "download datagrams received" "$(log_field "$down/clientlogdown.txt" "Datagrams received")" $count
expect "download bytes sent" "$(log_field "$down/serverlogdown.txt" "Bytes Sent")" $((count * size))
expect "client address line" "$(tr -d '\r' <"$down/clientlogdown.txt" | sed -n 's/^Client IP address: //p')" \
    "$CLIENT_ADDR"
expect "pulsehub's console (the port it was given)" "$(cat "$down/pulsehub.out")" 0
expect "pulsetap's console" "$(cat "$down/pulsetap.out")" Done
grep -q "loss *0 of $count datagrams" "$WORK/pp.out" || fail "download: no report printed: $(pp_said)"
address=$(python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print(s["server_address"], s["server_port"] > 0)' \
    "$down/pulsepair.json")
expect "server address used" "$address" "$SERVER_ADDR True"

# --- an upload on a fixed port, with a message that a shell would run --------
hostile="\$(touch $WORK/ran-1) \`touch $WORK/ran-2\`; touch $WORK/ran-3 '\"*"
size=$((${#hostile} + 3))
pp -d upload -P 47123 -n $count -p 1 -m "$hostile" srv cli
[ "$status" -eq 0 ] || fail "upload: status $status: $(pp_said)"
up=$(newest "up-${count}x${size}B-1ms-*")
[ -n "$up" ] || fail "upload: no measurement folder in $home"
same_as_on_hosts "$up" serverlogup.txt clientlogup.txt
expect "upload bytes received" "$(log_field "$up/serverlogup.txt" "Bytes Received")" $((count * size))
expect "upload port" "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["server_port"])' \
    "$up/pulsepair.json")" 47123
for ran in 1 2 3; do
    [ ! -e "$WORK/ran-$ran" ] || fail "the message ran as a command on a host"
done

# --- a sweep: one measurement per combination, one table ---------------------
pp -n 20 --pauses 0,2 --sizes 16,100 --json srv cli
[ "$status" -eq 0 ] || fail "sweep: status $status: $(pp_said)"
python3 - "$WORK/pp.out" <<'EOF' || fail "sweep: $(pp_said)"
import json, os, sys, xml.dom.minidom
out = json.load(open(sys.argv[1]))
rows = out["measurements"]
combos = sorted((r["pause_ms"], r["datagram_bytes"]) for r in rows)
assert combos == [(0, 19), (0, 103), (2, 19), (2, 103)], combos
assert all(r["ran"] and r["loss_percent"] == 0 for r in rows), rows
assert all(r["offered_bits_per_s"] for r in rows if r["pause_ms"] == 2), rows
assert json.load(open(os.path.join(out["folder"], "sweep.json")))["measurements"] == rows
xml.dom.minidom.parse(os.path.join(out["folder"], "sweep.svg"))
assert len(open(os.path.join(out["folder"], "sweep.txt")).read().splitlines()) == 5
EOF

# --- failures, each with its message -----------------------------------------
# expect_failure WHAT TEXT: pulsepair failed (status 1) and said TEXT.
expect_failure() {
    [ "$status" -eq 1 ] || fail "$1: status $status, expected 1: $(pp_said)"
    grep -qF -- "$2" "$WORK/pp.err" || fail "$1: no '$2' in: $(pp_said)"
}

pp -n 5 --tap "$WORK/absent/pulsetap" srv cli
expect_failure "program missing" "$WORK/absent/pulsetap is not found on cli"

pp -n 5 srv-stranger cli
expect_failure "refused login" "ssh to srv-stranger failed"
grep -q "Permission denied" "$WORK/pp.err" || fail "refused login: ssh's reason missing: $(pp_said)"

# Something else holds the port on the server host.
start_on server 60 "$WORK/holder.out" python3 -c \
    'import socket, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("0.0.0.0", 47200)); time.sleep(55)'
holder=$STARTED
wait_for_udp_port "$SERVER_NS" 47200 $holder
pp -n 5 -P 47200 srv cli
expect_failure "port in use" "could not bind UDP port 47200"
grep -qF "Could not bind name to socket." "$WORK/pp.err" || fail "port in use: pulsehub's own output missing: $(pp_said)"
kill $holder 2>/dev/null
wait $holder 2>/dev/null

# A lost stream: the client host sends the server's frames to a hardware
# address nobody has, so nothing arrives and nothing fails on sending.
server_mac=$(ip -n "$SERVER_NS" -br link show "$SERVER_IF" | awk '{print $3}')
ip -n "$CLIENT_NS" neigh replace "$SERVER_ADDR" lladdr 02:00:00:00:00:99 dev "$CLIENT_IF" nud permanent
pp -d upload -n 20 -p 1 srv cli
ip -n "$CLIENT_NS" neigh replace "$SERVER_ADDR" lladdr "$server_mac" dev "$CLIENT_IF" nud permanent
expect_failure "lost stream" "no datagram arrived at pulsehub on srv"
lost=$(newest "up-20x8B-1ms-*")
same_as_on_hosts "$lost" serverlogup.txt clientlogup.txt
expect "lost stream: datagrams sent" "$(log_field "$lost/clientlogup.txt" "Datagrams Sent")" 20
grep -q "Elapsed" "$lost/serverlogup.txt" && fail "lost stream: the server's record is complete"

# --- stock hosts files: the name resolves to 127.0.1.1 on both hosts ----------
resolve_name_to server 127.0.1.1 "$SERVER_ADDR"
resolve_name_to client 127.0.1.1 "$CLIENT_ADDR"
pp -n 5 srv cli
expect_failure "loopback server" "pulsehub on srv bound 127.0.1.1, a loopback address"
pp -n 10 --server-bind "$SERVER_ADDR" --client-bind "$CLIENT_ADDR" srv cli
[ "$status" -eq 0 ] || fail "--server-bind/--client-bind: status $status: $(pp_said)"
bound=$(newest "down-10x8B-1ms-*")
expect "client address line with --client-bind" \
    "$(tr -d '\r' <"$bound/clientlogdown.txt" | sed -n 's/^Client IP address: //p')" "$CLIENT_ADDR"
# Every address on the server: pulsetap is told where to send.
pp -d upload -n 10 --server-bind 0.0.0.0 --client-bind "$CLIENT_ADDR" srv cli
expect_failure "wildcard without --server-address" "pulsehub on srv bound every address (0.0.0.0)"
pp -d upload -n 10 --server-bind 0.0.0.0 --server-address "$SERVER_ADDR" --client-bind "$CLIENT_ADDR" srv cli
[ "$status" -eq 0 ] || fail "--server-bind 0.0.0.0: status $status: $(pp_said)"
wildcard=$(newest "up-10x8B-1ms-*")
same_as_on_hosts "$wildcard" serverlogup.txt clientlogup.txt
expect "upload bytes received, wildcard server" "$(log_field "$wildcard/serverlogup.txt" "Bytes Received")" 80
resolve_name_to server "$SERVER_ADDR"
resolve_name_to client "$CLIENT_ADDR"

# --- Ctrl-C twice: both runs stop, both records come home ---------------------
# Started without timeout(1) and without job control, so the signals reach
# pulsepair itself; the wait for it is bounded below. The second SIGINT
# arrives while the first is being dealt with, as an impatient user's does.
ip netns exec "$CTL_NS" "$pair" --ssh-config "$keys/config" --hub "$hub" --tap "$tap" \
    --report "$report" --out "$home" -n 100000 -p 1 srv cli \
    >"$WORK/pp.out" 2>"$WORK/pp.err" </dev/null &
runner=$!
# The log reaches its file in blocks, so its existence, not its content,
# shows that pulsetap runs; a second later the stream flows.
for i in $(seq 300); do
    [ -e "$WORK"/home-client/pulsepair/down-100000x8B-*/client/clientlogdown.txt ] && break
    sleep 0.1
done
sleep 1
kill -INT $runner
sleep 0.3
kill -INT $runner
for i in $(seq 300); do kill -0 $runner 2>/dev/null || break; sleep 0.1; done
kill -0 $runner 2>/dev/null && fail "pulsepair did not end within 30 s of Ctrl-C"
status=0
wait $runner || status=$?
expect "status after Ctrl-C" "$status" 130
stopped=$(newest "down-100000x8B-*")
same_as_on_hosts "$stopped" serverlogdown.txt clientlogdown.txt
grep -q "Delay times" "$stopped/clientlogdown.txt" || fail "Ctrl-C: the client's record has no delays"
grep -q "Elapsed" "$stopped/clientlogdown.txt" && fail "Ctrl-C: the client's record is complete"
for cwd in /proc/[0-9]*/cwd; do
    case $(readlink "$cwd" 2>/dev/null) in
    */pulsepair/down-100000x8B-*) fail "a program still runs in $(readlink "$cwd") after Ctrl-C" ;;
    esac
done

# --- against a running server: only pulsetap starts; the server's new record -----
if "$hub" --help 2>&1 | grep -q -- '--serve'; then
    start_on server 120 "$WORK/served.out" "$hub" --serve --allow "$CLIENT_ADDR" -- 47005 30 1 served
    served=$STARTED
    wait_for_udp_port "$SERVER_NS" 47005 $served
    for run in 1 2; do
        pp --server-running 47005 --server-dir "$WORK/server" --server-address "$SERVER_ADDR" srv cli
        [ "$status" -eq 0 ] || fail "against a running server, run $run: status $status: $(pp_said)"
        got=$(newest "down-*")
        expect "the running server's record, run $run" "$(grep -c '^Downloading' "$got/serverlogdown.txt")" 1
        tail -c "$(stat -c %s "$got/serverlogdown.txt")" "$WORK/server/serverlogdown.txt" |
            cmp -s - "$got/serverlogdown.txt" || fail "run $run: not the served log's newest record"
        expect "records served" "$(grep -c '^Bytes Sent' "$WORK/server/serverlogdown.txt")" $run
    done
    pp --server-running 47005 --server-dir "$WORK/nowhere" --server-address "$SERVER_ADDR" srv cli
    [ "$status" -eq 1 ] && grep -q "cannot be entered on srv" "$WORK/pp.err" ||
        fail "a running server's folder that is not there: status $status: $(pp_said)"
    kill -TERM $served
fi

say "download, upload and sweep over ssh came home byte for byte; missing program, refused login, port in use, lost stream and Ctrl-C each said so"
