#!/bin/sh
# Installs what building and testing need on a fresh Debian machine. Only
# missing packages are fetched, so a prepared machine pays nothing.
set -eu
packages="cmake g++ make libgtest-dev iproute2 valgrind"
for extra in "$@"; do packages="$packages $extra"; done
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing >/dev/null
