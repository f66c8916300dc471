#!/bin/bash
# The mesh playbook against test hosts that run Debian's OpenSSH server:
# hosts a, b, c and d, each a network namespace with its own sshd on its own
# address, and e, whose sshd refuses the controller's key, all on one
# bridge in the controller's namespace, from which ansible-playbook runs.
# The keys are made here. The mesh of a, b, c and d measures several pairs
# at once; d is taken down (sshd stopped, link down) once one of its
# measurements came home: its remaining pairs must fail with the reason,
# the others must not notice. Then a, b and e one pair at a time: e's pairs
# fail with ssh's reason. Every pair's two records must be there and agree,
# and the mesh report must say so, for each run and across both.
# Usage: ansible.sh ANSIBLE_DIR PULSEHUB PULSETAP PULSEREPORT
TEST_NAME=mesh-ansible
. "${0%/*}/hosts.sh" || exit 1
mesh_hosts "pt-mesh-$$" $((380 + ${MESH_PAUSE:-0})) a b c d e
inventory_host() {  # inventory_host NAME [KEY]: under the older variable name
    mesh_inventory_host "$1" "${2:-user}" mesh_address
}
{
    echo "mesh:"
    echo "  hosts:"
    for host in a b c d; do inventory_host $host; done
    echo "refusing:"
    echo "  hosts:"
    inventory_host e stranger
    echo "  children: {pair: {hosts: {a: {}, b: {}}}}"
    echo "all:"
    echo "  vars: {ansible_port: 2222, ansible_user: root}"
} >"$WORK/inventory.yml"

results=$WORK/results
count=20
# A message that a shell would run: it must travel as bytes.
hostile="\$(touch $WORK/ran-1) \`touch $WORK/ran-2\`; touch $WORK/ran-3 '\"*"
size=$((${#hostile} + 3))
printf '%s\n' "mesh_count: $count" "mesh_pause: 1" "mesh_time_limit: 20" "mesh_drain_wait: 5" \
    "mesh_hub: $hub" "mesh_tap: $tap" "mesh_report: $report" "mesh_results: $results" >"$WORK/vars.yml"
python3 -c 'import json,sys; print("mesh_message: " + json.dumps(sys.argv[1]))' "$hostile" >>"$WORK/vars.yml"

# play ARGS...: ansible-playbook from the controller, bounded; its status in
# `status`, its output in $WORK/play.out.
play() {
    mesh_play "$WORK/play.out" 300 -i "$WORK/inventory.yml" -e "@$WORK/vars.yml" "$@"
}

# A developer's look at the hosts before anything runs: MESH_PAUSE seconds
# with the fixture's settings in $WORK/fixture.env.
if [ -n "${MESH_PAUSE:-}" ]; then
    declare -p WORK CTL_NS results >"$WORK/fixture.env"
    say "fixture in $WORK for $MESH_PAUSE s"
    sleep "$MESH_PAUSE"
fi

# --- the whole mesh, several pairs at once; d goes down on the way ------------
# d goes once one of its measurements has come home.
(
    for i in $(seq 1200); do
        compgen -G "$results/*/?__d/clientlog*.txt" >/dev/null || compgen -G "$results/*/d__?/clientlog*.txt" \
            >/dev/null && break
        sleep 0.1
    done
    kill -TERM "${sshd_of[d]}"
    # Only d's connection: the others stay up, as they would when one host
    # of a real mesh dies.
    socket=$WORK/cp/${addr_of[d]}-2222-root
    [ -S "$socket" ] && ssh -o ControlPath="$socket" -O exit placeholder >/dev/null 2>&1
    ip -n "${ns_of[d]}" link set eth0 down
    date +%s.%N >"$WORK/d-down"
) &
watcher=$!
started=$(date +%s)
play -e mesh_parallel=true -e '{"mesh_directions": ["download"]}' "$playbooks/mesh.yml"
elapsed=$(($(date +%s) - started))
kill $watcher 2>/dev/null
wait $watcher 2>/dev/null
[ -e "$WORK/d-down" ] || fail "d was never taken down: $(tail -n 40 "$WORK/play.out")"
run=$(ls -1 "$results" | head -n 1)
[ -n "$run" ] && [ -d "$results/$run" ] || fail "no run folder in $results (status $status): $(tail -n 40 "$WORK/play.out")"
say "parallel mesh of 4 hosts, downloads, d down on the way: $elapsed s, status $status"

for ran in 1 2 3; do
    [ ! -e "$WORK/ran-$ran" ] || fail "the message ran as a command on a host"
done

# Every pair's folder, and in it either both records or a note.
python3 - "$results/$run" "$count" "$size" <<'PY' || fail "$(tail -n 60 "$WORK/play.out")"
import os, re, sys
run, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
hosts = "abcd"
logs = {"download": ("serverlogdown.txt", "clientlogdown.txt")}
def field(path, name):
    found = re.findall(r"^%s: (\d+)" % name, open(path, newline="").read().replace("\r", ""), re.M)
    return int(found[-1]) if found else None
d_ok = d_failed = 0
for s in hosts:
    for c in hosts:
        if s == c:
            continue
        folder = os.path.join(run, s + "__" + c)
        assert os.path.isdir(folder), folder
        for direction, (send, receive) in logs.items():
            note = os.path.join(folder, direction + ".failed")
            where = "%s__%s %s" % (s, c, direction)
            if os.path.exists(note):
                reason = open(note).read()
                assert "d" in (s, c), where + " failed though d is not in it: " + reason
                assert "ssh to d failed" in reason or "d is not usable" in reason, where + ": " + reason
                d_failed += 1
                continue
            sent = field(os.path.join(folder, send), "Datagrams Sent")
            received = field(os.path.join(folder, receive), "Datagrams received")
            assert sent == count and received == count, "%s: sent %s, received %s" % (where, sent, received)
            assert field(os.path.join(folder, send), "Bytes Sent") == count * size, where
            assert field(os.path.join(folder, receive), "Bytes Received") == count * size, where
            d_ok += "d" in (s, c)
assert d_ok >= 1 and d_failed >= 1, "d: %d pairs measured, %d failed" % (d_ok, d_failed)
print("d: %d measurements before it went down, %d failed after" % (d_ok, d_failed))
PY

# The summary the playbook wrote, and the report over it.
for file in mesh.txt mesh.csv mesh.svg mesh.prom mesh.json; do
    [ -s "$results/$run/$file" ] || fail "no $file in the run's folder"
done
if command -v promtool >/dev/null 2>&1; then
    promtool check metrics <"$results/$run/mesh.prom" >"$WORK/promtool.out" 2>&1 ||
        fail "promtool: $(cat "$WORK/promtool.out")"
fi
"$report" --mesh "$results/$run" --json >"$WORK/mesh.json" || fail "pulsereport --mesh failed"
python3 - "$WORK/mesh.json" <<'PY' || fail "the mesh report is wrong"
import json, sys
run = json.load(open(sys.argv[1]))["mesh"][0]
assert run["hosts"] == list("abcd"), run["hosts"]
pairs = run["pairs"]
assert len(pairs) == 12 and all(p["direction"] == "download" for p in pairs), pairs
for p in pairs:
    if p["ok"]:
        assert p["loss_percent"] == 0 and p["received_bits_per_s"] > 0, p
    else:
        assert "d" in (p["server"], p["client"]) and p["reason"], p
assert all(p["ok"] for p in pairs if "d" not in (p["server"], p["client"]))
PY
grep -q "failed" "$results/$run/mesh.txt" || fail "mesh.txt shows no failed pair"
# Nothing is left on the hosts that answer.
for host in a b c; do
    [ ! -e "$WORK/home-$host/pulsemesh/$run" ] || fail "the run's folder is left on $host"
done

# --- one at a time, the default, the other direction; e refuses ------------
sleep 1  # a run folder of its own: the names are whole seconds
started=$(date +%s)
play -e mesh_group=refusing -e '{"mesh_directions": ["upload"]}' "$playbooks/mesh.yml"
elapsed=$(($(date +%s) - started))
[ "$status" -eq 0 ] || fail "sequential mesh: status $status: $(tail -n 40 "$WORK/play.out")"
say "sequential mesh of 3 hosts, uploads, e refusing: $elapsed s"
"$report" --mesh "$results" --csv "$WORK/rows.csv" >/dev/null || fail "pulsereport --mesh over both runs failed"
python3 - "$WORK/rows.csv" <<'PY' || fail "rows across the runs: $(cat "$WORK/rows.csv")"
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
times = sorted({r["time"] for r in rows})
assert len(times) == 2, times
second = [r for r in rows if r["time"] == times[1]]
assert len(second) == 6 and all(r["direction"] == "upload" for r in second), second
for r in second:
    if "e" in (r["server"], r["client"]):
        assert r["result"] == "failed" and "ssh to e failed" in r["reason"] and "Permission denied" in r["reason"], r
    else:
        assert r["result"] == "ok" and r["loss_percent"] == "0", r
PY

# --- names that would reach ssh or a folder as something else -----------------
cp "$WORK/inventory.yml" "$WORK/good.yml"
printf 'bad:\n  hosts:\n    "a__b": {ansible_host: 198.18.0.11, mesh_address: 198.18.0.11}\n    x: {ansible_host: 198.18.0.12, mesh_address: "198.18.0.12; true"}\n' \
    >"$WORK/bad.yml"
cat "$WORK/good.yml" "$WORK/bad.yml" >"$WORK/inventory.yml"
play -e mesh_group=bad "$playbooks/mesh.yml"
[ "$status" -ne 0 ] || fail "a mesh of bad names ran"
grep -q "inventory name 'a__b'" "$WORK/play.out" && grep -q "is no dotted IPv4 address" "$WORK/play.out" ||
    fail "bad names: no reason given: $(tail -n 20 "$WORK/play.out")"

say "meshes measured with d going down and e refusing; only their pairs failed, each with its reason"
