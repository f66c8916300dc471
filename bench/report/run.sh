#!/bin/sh
# Runs the pulsereport benchmark on records of a million delays (or $1),
# with the optimised build in build/ (or $2).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${2:-$root/build}
cmake --build "$build" --target pulsereport bench_report -j2 >/dev/null
exec "$build/bench/report/bench_report" "$build/pulsereport/pulsereport" "${1:-1000000}"
