#!/bin/sh
# Runs a test only where nothing it sends can leave the machine: inside the
# network namespace that scripts/test-windows.sh creates, whose only device
# is the loopback one. Under Wine the host-name lookup may answer with an
# address of the machine's own network card, and Wine's server process, not
# the program, creates the sockets; so the namespace and a Wine prefix whose
# server was started inside it are both needed. Anywhere else the test is
# skipped (status 77).
set -eu
here_netns=$(readlink /proc/self/ns/net 2>/dev/null || true)
devices=$(ip -o link show 2>/dev/null | awk -F': ' '{printf "%s ", $2}')
if [ -z "${PULSE_WINE_NETNS:-}" ] || [ "$here_netns" != "$PULSE_WINE_NETNS" ] ||
   [ "$devices" != "lo " ] || [ -z "${WINEPREFIX:-}" ]; then
  echo "not inside the loopback-only network namespace of scripts/test-windows.sh: skipped" >&2
  exit 77
fi
export WINEDEBUG="${WINEDEBUG:--all}"
exec "$@"
