#!/bin/bash
# pulsereport over real IPv6 records and traces: pulsehub and pulsetap -6
# over ::1, inside a network namespace of the test's own so that no
# datagram leaves it, then the report of the logs and of the traces beside
# them in text, JSON and OpenMetrics.
# Usage: ipv6.sh PULSEHUB PULSETAP PULSEREPORT. Status 77 where no namespace
# or no ::1 can be had.
hub=$(realpath "$1") tap=$(realpath "$2") report=$(realpath "$3") || exit 1
. "${0%/*}/../lib/own_loopback.sh" || exit 1
own_loopback 120 "$0" "$@"

WORK=$(mktemp -d) || exit 1
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
failed=0
expect_in() {  # what, file, fixed text it must hold
    grep -qF -- "$3" "$2" || { echo "FAIL $1: no '$3' in:"; cat "$2"; failed=1; }
}

# An upload of 20 datagrams, 2 ms apart, both sides traced, in one folder
# under the default names, as pulsereport --dir finds them.
(exec timeout -k 2 30 "$hub" -6 -v --bind ::1 --trace serverlogup.trace 47110 >hub.out 2>hub.err) &
HUB=$!
for _ in $(seq 100); do
    grep -q 'bound UDP' hub.err 2>/dev/null && break
    sleep 0.1
done
timeout -k 2 30 "$tap" -6 --bind ::1 --trace clientlogup.trace 47110 ::1 20 2 ipv6 >tap.out 2>&1 ||
    { echo "FAIL pulsetap: $(cat tap.out)"; failed=1; }
wait $HUB || { echo "FAIL pulsehub: $(cat hub.out hub.err)"; failed=1; }

timeout 60 "$report" --dir . >report.txt 2>&1 || { echo "FAIL pulsereport: $(cat report.txt)"; failed=1; }
expect_in "text: the client's address" report.txt "client address      ::1                         -"
expect_in "text: the IP rate's headers" report.txt \
    "(IP rate: payload and 48 bytes of IPv6 and UDP header per datagram)"
expect_in "text: no loss" report.txt "0 of 20 datagrams"
timeout 60 "$report" --json --dir . >report.json 2>&1 || { echo "FAIL pulsereport --json: $(cat report.json)"; failed=1; }
# Each measurement (the logs', then the traces') names the client and counts
# 20 datagrams of 7 bytes and 48 bytes of header a piece in its IP rate.
python3 - report.json <<'PY' || failed=1
import json, sys
report = json.load(open(sys.argv[1]))
ms = report["measurements"] + report.get("traces", [])
assert len(ms) == 2, [m["sender"]["file"] for m in ms]
for m in ms:
    assert m["client_address"] == "::1", m["client_address"]
    side = m["sender"]
    assert side["datagrams"] == 20 and side["bytes"] == 140, side
    if side["ip_bits_per_s"] is not None:
        ratio = side["ip_bits_per_s"] / side["bits_per_s"]
        assert abs(ratio - (140 + 20 * 48) / 140) < 1e-9, ratio
PY
timeout 60 "$report" --dir . --openmetrics metrics.prom >/dev/null 2>&1 || { echo "FAIL pulsereport --openmetrics"; failed=1; }
expect_in "OpenMetrics label" metrics.prom 'pulse_loss_ratio{direction="upload",client_address="::1"} 0'

[ $failed = 0 ] && echo "pulsereport reads IPv6 records and traces made over ::1"
exit $failed
