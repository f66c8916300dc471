#!/bin/sh
# Removes what "cmake --install BUILD" put under PREFIX: the programs,
# their manual pages, the documentation and the mesh playbook. Which files
# those are comes from staging the same install in a scratch folder, not
# from BUILD/install_manifest.txt, which every install rewrites (cpack's
# with the package's /usr paths). A file that a Debian package owns is
# never removed, whatever PREFIX is; nor is anything the install would not
# have put there.
#
#   scripts/uninstall.sh BUILD [PREFIX]     PREFIX: the build's own, /usr/local by default
set -eu
say() { printf 'uninstall: %s\n' "$*"; }
die() { printf 'uninstall: %s\n' "$*" >&2; exit 1; }
[ $# -ge 1 ] && [ $# -le 2 ] || die "usage: uninstall.sh BUILD [PREFIX]"
build=$1
[ -f "$build/cmake_install.cmake" ] && [ -f "$build/CMakeCache.txt" ] ||
  die "$build is no configured build folder (no cmake_install.cmake)"
prefix=${2:-$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")}
case $prefix in
/*) ;;
*) die "the prefix '$prefix' is not an absolute path" ;;
esac
nl='
'
case $prefix in *"$nl"*) die "the prefix holds a line break" ;; esac
while [ "${prefix%/}" != "$prefix" ] && [ "$prefix" != / ]; do prefix=${prefix%/}; done
if command -v dpkg-query >/dev/null 2>&1; then
  owned() { dpkg-query -S "$1" >/dev/null 2>&1; }
else
  # Without dpkg no file can be told to be a package's: leave the system's
  # own folders alone.
  case $prefix in /usr | /usr/* | / | /bin | /etc | /etc/* | /opt) die "no dpkg-query here to tell a package's files from ours under $prefix" ;; esac
  owned() { return 1; }
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pulsehub-uninstall.XXXXXX") || die "cannot make a scratch folder"
# The staged install rewrites the build's manifest; it is put back as it was.
manifest=$build/install_manifest.txt
restore() {
  if [ -f "$scratch/manifest" ]; then mv -f "$scratch/manifest" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$scratch"
}
trap restore EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if [ -f "$manifest" ]; then cp -p "$manifest" "$scratch/manifest"; fi
stage=$scratch/root
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$scratch/log" 2>&1 ||
  { cat "$scratch/log" >&2; die "cannot stage the install of $build"; }

say "removing what $build installs under $prefix"
removed=0 kept=0
list=$(cd "$stage$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
old_ifs=$IFS
IFS=$nl
for rel in $list; do
  target=$prefix/$rel
  [ "$prefix" = / ] && target=/$rel
  if [ ! -e "$target" ] && [ ! -L "$target" ]; then
    continue
  fi
  if [ -d "$target" ] && [ ! -L "$target" ]; then
    say "kept $target: a folder where the install puts a file"
    kept=$((kept + 1))
  elif owned "$target"; then
    say "kept $target: the package $(dpkg-query -S "$target" 2>/dev/null | sed -n '1s/:.*//p') owns it"
    kept=$((kept + 1))
  else
    rm -f -- "$target"
    removed=$((removed + 1))
  fi
done
# The project's own folders, once empty; bin/, share/man/ and the like are
# shared with everything else under the prefix and stay.
for rel in $(cd "$stage$prefix" && find . -depth -type d | sed 's|^\./||'); do
  case /$rel/ in
  */pulsehub/*) rmdir -- "$prefix/$rel" 2>/dev/null || true ;;
  esac
done
IFS=$old_ifs
say "removed $removed files; kept $kept"
