#!/bin/sh
# The benchmark suite in one command: installs what it needs, builds the
# normal (optimised) build and runs every comparison, printing the table of
# ratios. Arguments go to bench/suite.py (for example --tiny, --rounds 3,
# --only pacing). A whole run (no arguments) also writes its table to
# docs/bench-results.md, the results the documentation shows; a partial or
# tiny run writes build/bench-results.md instead, so that it never stands
# in for them.
#
#   bench/run.sh [--tiny] [--rounds N]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh libgtest-dev iproute2 iperf3 valgrind python3
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" >/dev/null
out=build/bench-results.md
[ "$#" -eq 0 ] && out=docs/bench-results.md
exec python3 bench/suite.py --build-dir build --out "$out" "$@"
