#!/bin/bash
# systemd's own check of pulsehub's template unit, with the program's path
# filled in as the install fills it in: no unknown key, no setting in the
# wrong section, a command that exists.
# Usage: verify.sh UNIT_TEMPLATE PULSEHUB
TEST_NAME=service-verify
. "${0%/*}/../lib/script.sh" || exit 1
require systemd-analyze
[ -f "$1" ] && [ -x "$2" ] || fail "usage: verify.sh UNIT_TEMPLATE PULSEHUB"
work=$(mktemp -d "${TMPDIR:-/tmp}/service.XXXXXX") || fail "cannot make a temporary folder"
trap 'rm -rf "$work"' EXIT
sed "s#@PULSEHUB_PATH@#$(realpath "$2")#" "$1" >"$work/pulsehub@.service"
status=0
# --man=no: the page is not installed where the test runs.
timeout 120 systemd-analyze verify --man=no "$work/pulsehub@.service" >"$work/out" 2>&1 || status=$?
[ "$status" -eq 0 ] && [ ! -s "$work/out" ] || fail "systemd-analyze verify (status $status): $(cat "$work/out")"
# A misspelt sandboxing key is only warned about, and a unit that sandboxes
# nothing verifies too: the exposure systemd computes must stay low.
timeout 120 systemd-analyze security --offline=yes --threshold=20 "$work/pulsehub@.service" >"$work/security" 2>&1 ||
    fail "systemd-analyze security: $(tail -n 3 "$work/security")"
say "the unit verifies; $(grep -o 'Overall exposure level.*' "$work/security")"
