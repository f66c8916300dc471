#!/bin/sh
# Installs on a fresh Debian machine what building the three programs
# (pulsehub, pulsetap, pulsereport) and their Debian package needs; the
# scripts that run tests or tools name what those need on top as arguments.
# Only missing packages are fetched, so a prepared machine pays nothing.
#
#   scripts/install-deps.sh [PACKAGE...]
set -eu
# compiler and build; pulsereport's command line and JSON; cpack's .deb
# (dpkg-shlibdeps, file) and the compressed manual pages (gzip).
packages="cmake g++ make libcli11-dev nlohmann-json3-dev dpkg-dev file gzip"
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
echo "install-deps: installing$missing from Debian's archive (a few minutes on a fresh machine)"
export DEBIAN_FRONTEND=noninteractive
# Other package operations on a shared machine hold the lock for a while.
apt-get update -qq -o DPkg::Lock::Timeout=600
apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends $missing >/dev/null
