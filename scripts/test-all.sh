#!/bin/sh
# Builds everything and runs every test: the normal build, then the
# sanitizer build (address, undefined). Exits non-zero on any failure.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# libcli11-dev, nlohmann-json3-dev: pulsereport's command line and JSON;
# librsvg2-bin renders its pictures in a test. tshark, socat and jq: the
# two-host tests (capture, a third-party peer, reading pulsereport's JSON).
# dpkg-dev and file build the Debian package; mandoc lints its manual pages.
# iperf3, valgrind and python3: peers, probes and driver of the benchmark
# suite's tiny run; python3 also runs pulsepair, whose test logs in to an
# sshd from openssh-server with openssh-client.
scripts/install-deps.sh libcli11-dev nlohmann-json3-dev librsvg2-bin \
  tshark socat jq dpkg-dev file mandoc iperf3 valgrind python3 \
  openssh-server openssh-client
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPULSE_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DPULSE_SANITIZE=ON -DPULSE_WERROR=ON
cmake --build build-sanitize -j"$jobs"
ctest --test-dir build-sanitize --output-on-failure -j"$jobs" --timeout 600

# The portable POSIX calls that the BSDs and macOS would take, on Linux:
# the programs and the tests that drive them, stops and faults included.
cmake -S . -B build-portable -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPULSE_WERROR=ON \
  -DPULSE_PORTABLE_POSIX=ON
cmake --build build-portable -j"$jobs" --target pulse_unit_tests pulse_program_tests pulse_fault_tests
ctest --test-dir build-portable --output-on-failure -j"$jobs" --timeout 600 \
  -R '^(Link|Ticks|Text|Arguments|SendRun|ReceiveRun|Log|Programs)\.'
ctest --test-dir build-portable --output-on-failure -j"$jobs" --timeout 600 -L reliability
scripts/fuzz.sh 30
scripts/test-windows.sh
