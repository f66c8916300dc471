#!/bin/sh
# The main job: a real measurement on this host, in both directions.
# Builds what is missing, starts pulsehub on a free port, runs pulsetap
# against the host's own address (the address both programs bind), waits
# for both with a time limit, and leaves the four log files in one folder.
#
#   scripts/measure-here.sh [COUNT [PAUSE_MS [MESSAGE]]]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-1000}
pause=${2:-1}
message=${3:-pulse}
limit=120   # seconds any one program may take

cd "$root"
build="$root/build"
if [ -n "${PULSE_BIN_DIR:-}" ]; then
  # Installed programs (CI measures with them after an install).
  hub="$PULSE_BIN_DIR/pulsehub"
  tap="$PULSE_BIN_DIR/pulsetap"
  report="$PULSE_BIN_DIR/pulsereport"
else
  if [ ! -x "$build/pulsehub" ] || [ ! -x "$build/pulsetap" ] || [ ! -x "$build/pulsereport/pulsereport" ]; then
    # A fresh clone spends a few minutes here: each step says what it does,
    # and the build's own output waits in a log unless it fails.
    started=$(date +%s)
    echo "measure-here: checking the packages the build needs (scripts/install-deps.sh)"
    scripts/install-deps.sh
    mkdir -p "$build"
    log="$build/measure-here-build.log"
    echo "measure-here: configuring the build in $build"
    if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1; then
      tail -n 30 "$log" >&2
      echo "measure-here: configuring failed; the whole output is in $log" >&2
      exit 1
    fi
    echo "measure-here: building pulsehub, pulsetap and pulsereport (a few minutes the first time)"
    if ! cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target pulsehub pulsetap pulsereport >>"$log" 2>&1; then
      tail -n 30 "$log" >&2
      echo "measure-here: the build failed; the whole output is in $log" >&2
      exit 1
    fi
    echo "measure-here: built in $(($(date +%s) - started)) s"
  fi
  hub="$build/pulsehub"
  tap="$build/pulsetap"
  report="$build/pulsereport/pulsereport"
fi

# The address both programs bind: the first IPv4 address of the host's
# name in the order of gethostbyname, which "getent hosts" follows
# ("getent ahostsv4" sorts the addresses and may name another one). When
# the name has an IPv6 entry first, "getent hosts" answers with that alone;
# then the IPv4 addresses are asked for.
ipv4='^[0-9]+([.][0-9]+){3}$'
address=$(getent hosts "$(hostname)" | awk -v ipv4="$ipv4" '$1 ~ ipv4 { print $1; exit }')
if [ -z "$address" ]; then
  address=$(getent ahostsv4 "$(hostname)" | awk 'NR == 1 { print $1 }')
fi
if [ -z "$address" ]; then
  echo "measure-here: the host name '$(hostname)' resolves to no IPv4 address" >&2
  exit 1
fi

# A UDP port nobody holds now: /proc/net/udp lists the bound ones.
pick_port() {
  for candidate in $(seq 20000 97 60000); do
    hex=$(printf ':%04X ' "$candidate")
    if ! grep -q "$hex" /proc/net/udp 2>/dev/null; then echo "$candidate"; return 0; fi
  done
  return 1
}

wait_bound() {
  hex=$(printf ':%04X ' "$1")
  tries=0
  until grep -q "$hex" /proc/net/udp; do
    tries=$((tries + 1))
    [ "$tries" -gt 500 ] && return 1
    sleep 0.01
  done
}

folder="$root/out/measurement-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$folder"
cd "$folder"

# Runs one measurement: $1 = direction, then the server's and the client's arguments.
measure() {
  direction=$1
  port=$(pick_port)
  if [ "$direction" = download ]; then
    timeout "$limit" "$hub" "$port" "$count" "$pause" "$message" >hub-download.out &
  else
    timeout "$limit" "$hub" "$port" >hub-upload.out &
  fi
  server=$!
  if ! wait_bound "$port"; then
    echo "measure-here: pulsehub did not bind port $port" >&2
    kill "$server" 2>/dev/null || true
    return 1
  fi
  if [ "$direction" = download ]; then
    timeout "$limit" "$tap" "$port" "$address" >tap-download.out
  else
    timeout "$limit" "$tap" "$port" "$address" "$count" "$pause" "$message" >tap-upload.out
  fi
  wait "$server"
}

echo "Measuring on $address: $count datagrams of '$message', $pause ms apart"
measure download
measure upload

echo "The four log files are in $folder"
echo
if [ -x "$report" ]; then
  "$report" --dir "$folder" --svg "$folder/report.svg"
else
  for f in serverlogdown.txt clientlogdown.txt clientlogup.txt serverlogup.txt; do
    echo "== $f"
    tr -d '\r' <"$f" | cut -c1-200
  done
fi
