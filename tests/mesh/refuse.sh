#!/bin/bash
# Every variable of the role and every inventory name and address is fed a
# newline and other control characters: mesh.yml and schedule.yml refuse
# them, each named in the reason, before any host is contacted or any file
# written (no results folder, no unit, no cron line). The hosts do not
# exist: a playbook that reached for them would fail differently.
# Usage: refuse.sh ANSIBLE_DIR
TEST_NAME=mesh-refuse
. "${0%/*}/../lib/script.sh" || exit 1
require ansible-playbook python3
[ -d "$1/roles/pulsemesh" ] || fail "usage: refuse.sh ANSIBLE_DIR"
playbooks=$(realpath "$1")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/mesh-refuse.XXXXXX") || fail "cannot make a temporary folder"
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/home" "$WORK/files"
# The older names (mesh_count for pulsemesh_count), which are still taken.
variables=$(sed -n 's/^pulsemesh_\([a-z_]*\): "{{ mesh_.*/mesh_\1/p' "$playbooks/roles/pulsemesh/defaults/main.yml")
[ "$(echo $variables | wc -w)" -ge 30 ] || fail "the role's variables were not found: $variables"
# Those that Ansible itself converts (meta/argument_specs.yml: int, float,
# bool) and refuses when it cannot; the others are texts and lists, whose
# whole values the role checks.
typed=$(awk '/^      pulsemesh_[a-z_]*:$/ { name = $1 } /^        type: (int|float|bool)$/ { sub(/:$/, "", name); sub(/^pulse/, "", name); print name }' \
    "$playbooks/roles/pulsemesh/meta/argument_specs.yml" | sort -u)
[ "$(echo $typed | wc -w)" -ge 10 ] || fail "the role's typed variables were not found: $typed"
texts=$(for name in $variables; do case " $(echo $typed) " in *" $name "*) ;; *) echo "$name" ;; esac; done)

# play PLAYBOOK INVENTORY VARS_JSON: refused (status not 0) with a reason
# that the run's output holds; nothing new under $WORK/files or $HOME.
play() {
    local status=0
    timeout -k 5 120 env HOME="$WORK/home" ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_NOCOLOR=1 \
        ANSIBLE_INVENTORY_UNPARSED_WARNING=0 ansible-playbook -i "$2" "$playbooks/$1" -e "@$3" \
        >"$WORK/play.out" 2>&1 </dev/null || status=$?
    [ "$status" -ne 0 ] || fail "$1 with $(cat "$3"): accepted"
    grep -q "${4:-The mesh cannot run}" "$WORK/play.out" || fail "$1: no reason: $(tail -n 30 "$WORK/play.out")"
    [ -z "$(ls -A "$WORK/files")" ] || fail "$1 with $(cat "$3"): written: $(find "$WORK/files")"
    [ -z "$(find "$WORK/home" -mindepth 1 -not -path "$WORK/home/.ansible*")" ] ||
        fail "$1: written in the home folder: $(find "$WORK/home")"
}

# settings CHAR [NAME...]: extra variables, as JSON, in which each NAME (all
# of the role's when none is given) holds CHAR inside an otherwise good
# value; every path points into $WORK/files, so that a write would show.
settings() {
    python3 - "$WORK/files" "$@" <<'PY'
import json, sys
files, char, names = sys.argv[1], sys.argv[2].encode().decode("unicode_escape"), sys.argv[3:]
good = {"mesh_results": files + "/results", "mesh_unit_dir": files + "/units",
        "mesh_cron_file": files + "/cron.d/pulsemesh", "mesh_scheduler": "cron",
        "mesh_openmetrics_file": files + "/mesh.prom", "mesh_inventory": files + "/../inventory.yml"}
bad = {}
for name in names:
    if name in ("mesh_directions", "mesh_schedule_extra"):
        bad[name] = ["download" + char]
    elif name in good:
        bad[name] = good[name] + char + "x"
    else:
        bad[name] = "1" + char
print(json.dumps({**good, **bad}))
PY
}

# named NAME...: the reason names each (the output quotes the message as
# JSON, so control characters arrive escaped).
named() {
    local name
    for name in "$@"; do
        grep -qE "(: |; )(pulse)?$name[ :]" "$WORK/play.out" || fail "$name is not named: $(grep -m1 'cannot run' "$WORK/play.out")"
    done
}

good_inventory="$WORK/inventory.yml"
printf 'mesh:\n  hosts:\n    a: {mesh_address: 192.0.2.1}\n    b: {mesh_address: 192.0.2.2}\n' >"$good_inventory"
# The names and addresses of a bad inventory, as JSON (valid YAML).
bad_inventory() {
    python3 - "$1" >"$WORK/bad-inventory.yml" <<'PY'
import json, sys
char = sys.argv[1].encode().decode("unicode_escape")
print(json.dumps({"mesh": {"hosts": {"alpha" + char: {"mesh_address": "192.0.2.1"},
                                     "beta": {"mesh_address": "192.0.2.2" + char},
                                     "gamma": {"mesh_address": "192.0.2.3"}}}}))
PY
}

# Every variable at once, with each control character (a line feed, a
# carriage return, an escape, a C1 next line), in both playbooks; then the
# inventory's names and addresses.
for char in '\n' '\r' '\x1b' '\x85'; do
    settings "$char" $texts >"$WORK/vars.json"
    for playbook in mesh.yml schedule.yml; do
        play $playbook "$good_inventory" "$WORK/vars.json"
        named $texts
    done
    # Numbers and booleans: Ansible reads "1\n" as 1 (Python's int() takes
    # the white space), and the role refuses it; "1\x1b" is no number at
    # all, and Ansible refuses it first.
    settings "$char" $typed >"$WORK/vars.json"
    play mesh.yml "$good_inventory" "$WORK/vars.json" "The mesh cannot run\|Validation of arguments failed"
    for name in $typed; do
        grep -qE "(: |; |argument ')(pulse)?$name[ :']" "$WORK/play.out" ||
            fail "$name with '$char' is not named: $(grep -m1 'fatal' "$WORK/play.out")"
    done
    case $char in '\r' | '\x85') continue ;; esac
    bad_inventory "$char"
    settings '' >"$WORK/vars.json"
    for playbook in mesh.yml schedule.yml; do
        play $playbook "$WORK/bad-inventory.yml" "$WORK/vars.json"
        grep -q "inventory name 'alpha" "$WORK/play.out" && grep -q "beta: pulsemesh_address '192.0.2.2" "$WORK/play.out" ||
            fail "$playbook: bad names are not named: $(grep -m1 'cannot run' "$WORK/play.out")"
    done
done

# The new names are taken as the old ones, and a value of the wrong kind is
# refused by Ansible before the role runs.
printf '{"pulsemesh_count": "lots", "mesh_port": [1], "pulsemesh_parallel": "maybe", "pulsemesh_directions": {"a": 1}}\n' >"$WORK/vars.json"
play mesh.yml "$good_inventory" "$WORK/vars.json" "Validation of arguments failed"
for name in pulsemesh_count pulsemesh_port pulsemesh_parallel pulsemesh_directions; do
    grep -q "argument '$name'" "$WORK/play.out" || fail "$name of the wrong type is not named: $(grep -m1 fatal "$WORK/play.out")"
done

# The role as a playbook of one's own runs it (tasks/main.yml): its step
# named wrongly, as a role parameter or an extra variable, is refused.
printf -- '- hosts: localhost\n  gather_facts: false\n  roles: [{role: pulsemesh, pulsemesh_step: %s}]\n' \
    bogus >"$WORK/own-bad.yml"
printf -- '- hosts: localhost\n  gather_facts: false\n  roles: [{role: pulsemesh, pulsemesh_step: inventory}]\n' \
    >"$WORK/own.yml"
own() {  # own PLAYBOOK ARGS...: status in `status`, output in $WORK/play.out
    status=0
    timeout -k 5 120 env HOME="$WORK/home" ANSIBLE_ROLES_PATH="$playbooks/roles" ANSIBLE_LOCALHOST_WARNING=0 \
        ANSIBLE_NOCOLOR=1 ansible-playbook -i "$good_inventory" "$@" >"$WORK/play.out" 2>&1 </dev/null || status=$?
}
own "$WORK/own.yml"
[ "$status" -eq 0 ] || fail "the role's inventory step refused a good inventory: $(tail -n 20 "$WORK/play.out")"
own "$WORK/own-bad.yml"
[ "$status" -ne 0 ] && grep -q "value of pulsemesh_step must be one of" "$WORK/play.out" ||
    fail "a bad pulsemesh_step was taken: $(tail -n 20 "$WORK/play.out")"
own "$WORK/own.yml" -e pulsemesh_step=bogus
[ "$status" -ne 0 ] && grep -q "pulsemesh_step 'bogus' must be one of" "$WORK/play.out" ||
    fail "a bad pulsemesh_step given with -e was taken: $(tail -n 20 "$WORK/play.out")"

# One at a time, a newline in each value that the cron line or the units
# carry: the one bad value alone stops the schedule.
for name in mesh_cron_user mesh_group mesh_schedule_name mesh_results mesh_inventory mesh_playbook \
    mesh_playbook_command mesh_schedule_extra mesh_every_minutes; do
    settings '\n' $name >"$WORK/vars.json"
    play schedule.yml "$good_inventory" "$WORK/vars.json"
    named $name
done
# The cron line of the report, that a user name made into a root command.
python3 -c 'import json, sys; print(json.dumps({"mesh_scheduler": "cron", "mesh_cron_file": sys.argv[1] + "/cron.d/pulsemesh",
    "mesh_results": sys.argv[1] + "/results", "mesh_cron_user": "root\n* * * * * root touch " + sys.argv[1] + "/PWNED-cron #"}))' \
    "$WORK/files" >"$WORK/vars.json"
play schedule.yml "$good_inventory" "$WORK/vars.json"
named mesh_cron_user
say "every variable, name and address with a control character was refused, and nothing was written"
