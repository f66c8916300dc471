#!/bin/sh
# The Windows stage: cross-builds pulsehub.exe, pulsetap.exe and the unit
# tests with MinGW-w64 into build-windows/, then runs every Windows test
# under Wine inside a network namespace made here, whose only device is the
# loopback one, with a fresh Wine prefix in a temporary folder. The Linux
# programs (build/) take part in the cross-platform pairs.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh g++-mingw-w64-x86-64 wine wine64 googletest
jobs=$(nproc 2>/dev/null || echo 2)

if [ ! -x build/pulsehub ] || [ ! -x build/pulsetap ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build -j"$jobs" --target pulsehub pulsetap

# The Release build users make (CMakePresets.json), tests included.
cmake --preset windows -DPULSE_LINUX_BUILD="$root/build"
cmake --build --preset windows -j"$jobs"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pulse-windows.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
# A prefix of its own, no windows to open, and no offer to install Mono or
# Gecko, which nothing here needs.
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# Without root a user namespace provides the right to make the network one.
isolate="unshare --net"
[ "$(id -u)" -eq 0 ] || isolate="unshare --user --map-root-user --net"

# Everything Wine does happens inside the namespace: its server, which owns
# the sockets, is started there and ended there before the namespace goes.
$isolate sh -eu -c '
  ip link set lo up
  PULSE_WINE_NETNS=$(readlink /proc/self/ns/net)
  export PULSE_WINE_NETNS
  if ! timeout 120 wineboot --init >"$WINEPREFIX.boot.log" 2>&1; then
    cat "$WINEPREFIX.boot.log" >&2
    echo "test-windows: could not prepare the Wine prefix" >&2
    exit 1
  fi
  status=0
  ctest --test-dir build-windows --output-on-failure --timeout 300 || status=$?
  wineserver -k 2>/dev/null || true
  exit $status
'
