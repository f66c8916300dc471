#!/bin/bash
# The schedule the role installs on the controller, written into a scratch
# folder instead of the system's: the systemd units as systemd-analyze
# verify reads them (where it is installed), and the cron entry's line.
# Nothing is started. Usage: schedule.sh ANSIBLE_DIR
TEST_NAME=mesh-schedule
. "${0%/*}/../lib/script.sh" || exit 1
require ansible-playbook
[ -d "$1/roles/pulsemesh" ] || fail "usage: schedule.sh ANSIBLE_DIR"
playbooks=$(realpath "$1")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/mesh-schedule.XXXXXX") || fail "cannot make a temporary folder"
trap 'rm -rf "$WORK"' EXIT
# A folder name with a space and a "%": both must reach the program as they are.
results="$WORK/mesh results 100%"
printf 'mesh:\n  hosts:\n    a: {mesh_address: 192.0.2.1}\n    b: {mesh_address: 192.0.2.2}\n' >"$WORK/inventory.yml"
mkdir "$WORK/units" "$WORK/home"

# schedule ARGS...: the schedule playbook, bounded; output in $WORK/play.out.
schedule() {
    timeout -k 5 120 env HOME="$WORK/home" ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_NOCOLOR=1 \
        ansible-playbook -i "$WORK/inventory.yml" "$playbooks/schedule.yml" \
        -e "pulsemesh_results='$results'" "$@" >"$WORK/play.out" 2>&1 </dev/null ||
        fail "the schedule playbook failed: $(tail -n 30 "$WORK/play.out")"
}

# --- a systemd timer ----------------------------------------------------------
schedule -e mesh_unit_dir="$WORK/units" -e mesh_schedule_start=false -e mesh_every_minutes=10
service=$WORK/units/pulsemesh.service
timer=$WORK/units/pulsemesh.timer
[ -f "$service" ] && [ -f "$timer" ] || fail "no units written: $(tail -n 30 "$WORK/play.out")"
grep -qx 'OnUnitActiveSec=10min' "$timer" || fail "timer: $(cat "$timer")"
grep -qx 'Type=oneshot' "$service" || fail "service: $(cat "$service")"
expected="ExecStart=/usr/bin/ansible-playbook -i $WORK/inventory.yml $playbooks/mesh.yml -e \"pulsemesh_results=$WORK/mesh results 100%%\""
grep -qxF "$expected" "$service" || fail "service's command: $(grep ExecStart "$service"), expected $expected"
[ -d "$results" ] || fail "the results folder was not made"
if command -v systemd-analyze >/dev/null 2>&1; then
    # verify wants the program the service runs to exist; outside a booted
    # systemd it reports what it cannot reach (the bus), which is no fault
    # of the units: only lines that name the units count.
    systemd-analyze verify "$service" "$timer" >"$WORK/verify.out" 2>&1
    if grep -E 'pulsemesh\.(service|timer)' "$WORK/verify.out" | grep -v 'Failed to .* bus' >"$WORK/faults"; then
        fail "systemd-analyze verify: $(cat "$WORK/faults")"
    fi
else
    say "systemd-analyze is not installed: the units' syntax is not verified"
fi

# --- a cron entry -------------------------------------------------------------
schedule -e mesh_scheduler=cron -e mesh_cron_file="$WORK/cron.d/pulsemesh" -e mesh_every_minutes=20 \
    -e mesh_cron_user=nobody
cron=$WORK/cron.d/pulsemesh
[ -f "$cron" ] || fail "no cron file: $(tail -n 30 "$WORK/play.out")"
line=$(grep -v '^#' "$cron" | grep -v '^$')
expected="*/20 * * * * nobody cd $playbooks && flock -n '$results/.lock' /usr/bin/ansible-playbook -i $WORK/inventory.yml $playbooks/mesh.yml -e 'pulsemesh_results=$results' >>'$results/mesh.log' 2>&1"
[ "$line" = "$expected" ] || fail "cron line: $line
expected: $expected"
# The same line from cron's shell gives the words back as they were.
words=${line#*flock -n }
words=$(sh -c "f() { printf '[%s]' \"\$@\"; }; f ${words%% >>*}")
case $words in
*"[pulsemesh_results=$results]"*) ;;
*) fail "the cron line's words: $words" ;;
esac

# A schedule that cannot work is refused.
if timeout -k 5 120 env HOME="$WORK/home" ANSIBLE_NOCOLOR=1 ansible-playbook -i "$WORK/inventory.yml" \
    "$playbooks/schedule.yml" -e mesh_scheduler=cron -e mesh_every_minutes=90 \
    -e mesh_cron_file="$WORK/cron.d/other" >"$WORK/play.out" 2>&1 </dev/null; then
    fail "a cron schedule of 90 minutes was accepted"
fi
grep -q "up to 59 with" "$WORK/play.out" || fail "no reason given: $(tail -n 20 "$WORK/play.out")"
say "systemd units and the cron line are as expected"
