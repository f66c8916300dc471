#!/bin/bash
# The plan of a served mesh that plan.yml prints, contacting no host: a
# made-up mesh of 20 hosts, both directions, 1,000 datagrams at 1 ms. Every
# ordered pair in each direction is measured once, no host appears twice in
# a round, and the expected time fits in an hour; one at a time, every
# round holds one measurement. Usage: plan.sh ANSIBLE_DIR
TEST_NAME=mesh-plan
. "${0%/*}/../lib/script.sh" || exit 1
require ansible-playbook python3
[ -d "$1/roles/pulsemesh" ] || fail "usage: plan.sh ANSIBLE_DIR"
playbooks=$(realpath "$1")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/mesh-plan.XXXXXX") || fail "cannot make a temporary folder"
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/home"
{
    echo "mesh:"
    echo "  hosts:"
    for i in $(seq 20); do printf '    h%02d: {pulsemesh_address: 198.18.1.%d}\n' "$i" "$i"; done
} >"$WORK/inventory.yml"

# plan ARGS...: plan.yml's output in $WORK/plan.out.
plan() {
    timeout -k 5 120 env HOME="$WORK/home" ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_NOCOLOR=1 \
        ansible-playbook -i "$WORK/inventory.yml" "$playbooks/plan.yml" \
        "$@" >"$WORK/plan.out" 2>&1 </dev/null ||
        fail "plan.yml failed: $(tail -n 30 "$WORK/plan.out")"
}

check() {  # check PER_ROUND: the plan's lines against the mesh
    python3 - "$WORK/plan.out" "$1" <<'PY'
import json, re, sys
# The debug task's message: a list of strings, one a line.
lines = [json.loads(m) for m in re.findall(r'^\s+("(?:\d+ measurements|servers start|round \d+).*?")\s*,?$',
                                          open(sys.argv[1]).read(), re.M)]
print(lines[0])
hosts = ["h%02d" % i for i in range(1, 21)]
seen = set()
for line in lines[2:]:
    found = re.fullmatch(r"round \d+, [0-9.]+ s \(slot [0-9.]+ s\): (.*)", line)
    assert found, line
    units = found.group(1).split()
    in_round = [h for u in units for h in u.split("/")[0].split("__")]
    assert len(in_round) == len(set(in_round)), "a host twice in: " + line
    if sys.argv[2] == "1":
        assert len(units) == 1, line
    assert not seen & set(units), line
    seen |= set(units)
assert seen == {"%s__%s/%s" % (s, c, d) for s in hosts for c in hosts if s != c
                for d in ("download", "upload")}, len(seen)
expected = float(re.search(r"expected ([0-9.]+) s", lines[0]).group(1))
print(expected)
PY
}
plan -e pulsemesh_parallel=true
checked=$(check 10) || fail "the parallel plan is wrong: $checked"
expected=${checked##*$'\n'}
python3 -c 'import sys; sys.exit(float(sys.argv[1]) > 3600)' "$expected" ||
    fail "a served mesh of 20 hosts is expected to take $expected s, more than an hour"
say "20 hosts, parallel rounds: ${checked%%$'\n'*}"
plan -e pulsemesh_parallel=false
checked=$(check 1) || fail "the plan one at a time is wrong: $checked"
say "20 hosts, one at a time: ${checked%%$'\n'*}"
