#!/bin/bash
# The served mesh against test hosts a, b, c and d, each a network
# namespace with its own sshd on one bridge, from a controller namespace:
# both directions across all four (24 measurements of 1,000 datagrams at
# 1 ms) in parallel rounds, then the 12 downloads one at a time, each timed;
# then downloads of a few datagrams over IPv6 in parallel rounds with d
# taken down once one of its records is in: only d's pairs may fail. Every
# other pair's two records must be there and agree. The timings are printed
# for docs/mesh.md.
# Usage: served.sh ANSIBLE_DIR PULSEHUB PULSETAP PULSEREPORT
TEST_NAME=mesh-served
. "${0%/*}/hosts.sh" || exit 1
"$hub" --help 2>&1 | grep -q -- '--serve' || skip "this pulsehub cannot serve (no --serve)"
mesh_hosts "pt-served-$$" 400 a b c d
mesh_add_ipv6 a b c d
{
    echo "mesh:"
    echo "  hosts:"
    for host in a b c d; do mesh_inventory_host "$host"; done
    # The same hosts again, measuring over IPv6 (in brackets, as in a URL, for one).
    echo "six:"
    echo "  hosts:"
    for host in a b c d; do
        address=${addr6_of[$host]}
        [ "$host" = a ] && address="[$address]"
        printf '    %s6: {ansible_host: %s, pulsemesh_address: "%s", ansible_ssh_private_key_file: %s}\n' \
            "$host" "${addr_of[$host]}" "$address" "$SSHD_KEYS/user"
    done
    echo "all:"
    echo "  vars: {ansible_port: 2222, ansible_user: root}"
} >"$WORK/inventory.yml"
results=$WORK/results
printf '%s\n' "pulsemesh_served: true" "pulsemesh_pause: 1" "pulsemesh_drain_wait: 5" \
    "pulsemesh_hub: $hub" "pulsemesh_tap: $tap" "pulsemesh_report: $report" "pulsemesh_results: $results" \
    >"$WORK/vars.yml"

# play NAME ARGS...: the mesh playbook, bounded, run named NAME; its status
# in `status`, its seconds in `elapsed`, its output in $WORK/NAME.out.
play() {
    local name=$1
    shift
    mesh_play "$WORK/$name.out" 240 -i "$WORK/inventory.yml" -e "@$WORK/vars.yml" \
        -e pulsemesh_run_time="$name" "$@" "$playbooks/mesh.yml"
}

# check_run NAME COUNT DOWN [HOSTS]: every pair's folder holds both
# records of COUNT datagrams that agree, or (only for pairs of host DOWN)
# a note. HOSTS: "a b c d" unless given.
check_run() {
    python3 - "$results/$1" "$2" "$3" "${4:-a b c d}" <<'PY' || fail "run $1: $(tail -n 40 "$WORK/$1.out")"
import os, re, sys
run, count, down, hosts = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4].split()
logs = {"download": ("serverlogdown.txt", "clientlogdown.txt"),
        "upload": ("clientlogup.txt", "serverlogup.txt")}
def field(path, name):
    found = re.findall(r"^%s: (\d+)" % name, open(path, newline="").read().replace("\r", ""), re.M)
    assert len(found) == 1, "%s: %d records" % (path, len(found))
    return int(found[0])
ok = failed = 0
for s in hosts:
    for c in hosts:
        if s == c:
            continue
        folder = os.path.join(run, s + "__" + c)
        for direction, (send, receive) in logs.items():
            if not os.path.exists(os.path.join(folder, send)) and not os.path.exists(os.path.join(folder, direction + ".failed")):
                continue  # not measured in this run
            where = "%s__%s %s" % (s, c, direction)
            note = os.path.join(folder, direction + ".failed")
            if os.path.exists(note):
                assert down in (s, c), where + " failed: " + open(note).read()
                failed += 1
                continue
            sent = field(os.path.join(folder, send), "Datagrams Sent")
            received = field(os.path.join(folder, receive), "Datagrams received")
            assert sent == count and received == count, "%s: sent %s, received %s" % (where, sent, received)
            ok += 1
print("%d measured, %d failed" % (ok, failed))
PY
}

# --- 4 hosts, both directions, parallel rounds and then one at a time ---------
# Each round's slot is the role's own (5 s for these streams) on a machine
# that has time for them; on one loaded beyond 2 a core a stream can take
# more than that, and the counts, not the pace, are what must hold: 8 s.
read -r slot load <<<"$(python3 -c 'import os
load = os.getloadavg()[0] / (os.cpu_count() or 1)
print(0 if load <= 2 else 8, "%.1f" % os.getloadavg()[0])')"
play parallel -e pulsemesh_parallel=true -e pulsemesh_count=1000 -e pulsemesh_time_limit=$slot
[ "$status" -eq 0 ] || fail "served mesh, parallel rounds: status $status: $(tail -n 40 "$WORK/parallel.out")"
parallel=$elapsed
check_run parallel 1000 none | grep -q '^24 measured, 0 failed$' || fail "parallel: not 24 measurements: $(check_run parallel 1000 none)"
play sequence -e pulsemesh_parallel=false -e pulsemesh_count=1000 -e pulsemesh_time_limit=$slot \
    -e '{"pulsemesh_directions": ["download"]}'
[ "$status" -eq 0 ] || fail "served mesh, one at a time: status $status: $(tail -n 40 "$WORK/sequence.out")"
sequence=$elapsed
check_run sequence 1000 none | grep -q '^12 measured, 0 failed$' || fail "sequence: not 12 measurements"
# Each download: 1,000 pauses of 1 ms, then its end markers.
per=$(python3 -c 'import sys; print("%.1f" % (float(sys.argv[1]) / 12))' "$sequence")
speedup=$(python3 -c 'import sys; print("%.1f" % (2 * float(sys.argv[1]) / float(sys.argv[2])))' "$sequence" "$parallel")
# The playbook's own line on how the hosts kept the rounds.
rounds_line() { grep -o '[0-9]* rounds in slots of [^"]*' "$WORK/$1.out" | head -n 1; }
say "load average $load at the start; in parallel, $(rounds_line parallel); one at a time, $(rounds_line sequence)"
# One at a time, a round is one measurement: its cost against the stream's
# own 2 s (1,000 pauses of 1 ms, then 1 s of end markers) plus 3 s. Timing
# is what the docs take from here, never a reason to fail.
round_cost=$(rounds_line sequence | grep -o '[0-9.]* s a round' | cut -d' ' -f1)
verdict=$(python3 -c 'import sys; print("within" if float(sys.argv[1] or 99) <= 5 else "beyond")' "$round_cost")
say "4 hosts, 24 measurements of 1000 datagrams at 1 ms in parallel rounds: $parallel s;" \
    "12 downloads one at a time: $sequence s ($per s a measurement all told, $round_cost s a round," \
    "$verdict the stream's 2 s plus 3 s); parallel rounds $speedup times faster a measurement"
# The figures go to docs/mesh.md; each run is bounded by play's time limit.

# --- over IPv6, and d goes down once one of its records is in --------------------------------
(
    for i in $(seq 1200); do
        compgen -G "$WORK/home-d/pulsemesh/down/d6__*/download/serverlogdown.txt" >/dev/null ||
            compgen -G "$WORK/home-d/pulsemesh/down/*__d6/download/clientlogdown.txt" >/dev/null && break
        sleep 0.1
    done
    # As a host that crashes: everything in d ends (its sshd, the logins'
    # sessions and its servers, all started here) and its link goes down.
    # The controller's connection to d then dies of its keep-alives; the
    # other hosts' connections are left alone.
    ip -n "${ns_of[d]}" link set eth0 down
    for pid in $(ip netns pids "${ns_of[d]}"); do kill -KILL "$pid" 2>/dev/null; done
    date +%s >"$WORK/d-down"
) &
watcher=$!
# The counts are what this run checks, not the pace: a slot of 10 s, twice
# what these short streams need, so that a busy machine (CI runs other tests
# beside this one) cannot make a surviving pair overrun its slot.
play down -e pulsemesh_group=six -e pulsemesh_parallel=true -e pulsemesh_count=20 -e pulsemesh_time_limit=10 \
    -e '{"pulsemesh_directions": ["download"]}'
down_elapsed=$elapsed
kill $watcher 2>/dev/null
wait $watcher 2>/dev/null
[ -e "$WORK/d-down" ] || fail "d was never taken down: $(tail -n 40 "$WORK/down.out")"
outcome=$(check_run down 20 d6 "a6 b6 c6 d6") || exit 1
# The six pairs without d measured; d's six failed, those measured before
# it went too: what d held was lost with it.
[ "$outcome" = "6 measured, 6 failed" ] || fail "with d down: $outcome"
grep -q "ssh to d6 failed" "$results/down/a6__d6/download.failed" ||
    fail "d's pairs: no reason: $(cat "$results/down/a6__d6/download.failed")"
# d went down once one of its records was in: that pair's note says that d's
# record was lost with it, and the partner's record is home beside it.
kept=0
for note in "$results"/down/*d6*/download.failed; do
    grep -q "record of it was lost with d6, and only" "$note" || continue
    folder=${note%/*}
    case ${folder##*/} in
        d6__*) record=$folder/clientlogdown.txt ;;
        *) record=$folder/serverlogdown.txt ;;
    esac
    [ -s "$record" ] || fail "${folder##*/}: the note says the partner's record came home: $(cat "$note")"
    kept=$((kept + 1))
done
[ "$kept" -ge 1 ] || fail "no note of d's says what was lost with it: $(cat "$results"/down/*d6*/download.failed)"
# a6 is the client of b6's download: its pulsetap bound a6's IPv6 address.
grep -q "2001:db8::11" "$results/down/b6__a6/download-pulsetap.out" ||
    fail "IPv6: pulsetap did not bind a6's IPv6 address: $(cat "$results/down/b6__a6/download-pulsetap.out")"
say "over IPv6, d down during a served run: $outcome, only d's pairs failed ($kept measured before it went, their partners' records home); $down_elapsed s"
