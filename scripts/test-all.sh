#!/bin/sh
# Everything CI runs: first the README's install route exactly as written
# there, then every test in the normal build (warnings as errors), the
# sanitizer build and the portable POSIX build, a Clang Release build, the
# fuzz targets, and the Windows build with its tests under Wine. Exits
# non-zero on any failure.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# --- the install route (README, "Installing") -------------------------------
# As the README writes it: the test docs_commands holds each of its lines
# against this script.
scripts/install-deps.sh
cmake --preset release
cmake --build --preset release
prefix=$(mktemp -d "${TMPDIR:-/tmp}/pulse-prefix.XXXXXX")
trap 'rm -rf "$prefix"; dpkg -s pulsehub >/dev/null 2>&1 && apt-get remove -y -qq pulsehub >/dev/null' EXIT
cmake --install build-release --prefix "$prefix"
for page in pulsehub pulsetap pulsereport; do
  test -x "$prefix/bin/$page" && test -f "$prefix/share/man/man1/$page.1.gz"
done
# A real measurement on loopback with the programs as installed.
PULSE_BIN_DIR="$prefix/bin" scripts/measure-here.sh 200 1 installed
cpack --config build-release/CPackConfig.cmake -B build-release/package
apt-get install -y ./build-release/package/pulsehub_*.deb
pulsehub --version && pulsetap --version && pulsereport --version
apt-get remove -y pulsehub

# --- what the tests need on top ---------------------------------------------
# libgtest-dev: the unit and program tests; iproute2: network namespaces.
# librsvg2-bin renders pulsereport's pictures in a test. tshark, socat and jq: the
# two-host tests (capture, a third-party peer, reading pulsereport's JSON).
# mandoc lints the manual pages, lintian the package.
# iperf3, valgrind and python3: peers, probes and driver of the benchmark
# suite's tiny run; valgrind also the memcheck runs; python3 also runs
# pulsepair, whose test logs in to an sshd from openssh-server with
# openssh-client. clang: the Clang build below. cmark reads the code blocks
# of the README and the docs, whose commands a test runs. ansible-core runs
# the mesh playbook in its test; promtool (from prometheus) checks
# pulsereport's OpenMetrics output; python3-mypy checks pulsepair's type hints.
# systemd brings systemd-analyze, which checks pulsehub's unit.
scripts/install-deps.sh libgtest-dev iproute2 librsvg2-bin \
  tshark socat jq mandoc lintian iperf3 valgrind python3 \
  openssh-server openssh-client clang cmark ansible-core prometheus python3-mypy systemd
jobs=$(nproc 2>/dev/null || echo 2)

cmake --preset dev
cmake --build --preset dev -j"$jobs"
ctest --preset dev -j"$jobs"

cmake --preset sanitize
cmake --build --preset sanitize -j"$jobs"
# The served mesh's timed runs (five minutes) measure Ansible's pace, not the
# programs; the dev stage runs them, and the other mesh tests drive the
# sanitized programs here.
ctest --preset sanitize -j"$jobs" -E '^mesh\.served$'

# The portable POSIX calls that the BSDs and macOS would take, on Linux:
# the programs and the tests that drive them, stops and faults included.
cmake -S . -B build-portable -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPULSE_WERROR=ON \
  -DPULSE_PORTABLE_POSIX=ON
cmake --build build-portable -j"$jobs" --target pulse_unit_tests pulse_program_tests pulse_fault_tests
ctest --test-dir build-portable --output-on-failure -j"$jobs" --timeout 600 --no-tests=error -L '^core$'
ctest --test-dir build-portable --output-on-failure -j"$jobs" --timeout 600 --no-tests=error -L reliability
# Clang, Release, everything (tests and benchmarks included): its warnings
# are errors too.
CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release -DPULSE_WERROR=ON
cmake --build build-clang -j"$jobs"

scripts/fuzz.sh 30
scripts/test-windows.sh
