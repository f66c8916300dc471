#!/bin/bash
# The uninstall of docs/building.md after the README's route: an install
# into a prefix, then cpack (which rewrites the build's install_manifest.txt
# with its /usr paths), then scripts/uninstall.sh. Everything the install
# put there goes, the project's folders with it; a file that a package owns
# stays (dpkg-query is stood in for, so that no real package is needed),
# and so does whatever else is under the prefix; the build's manifest is as
# cpack left it.
# Usage: uninstall.sh SOURCE BUILD CPACK
TEST_NAME=package-uninstall
say() { printf '%s: %s\n' "$TEST_NAME" "$*"; }
fail() { say "FAILED: $*"; exit 1; }
source=$1 build=$2 cpack=$3
[ -x "$source/scripts/uninstall.sh" ] && [ -f "$build/cmake_install.cmake" ] && [ -x "$cpack" ] ||
    fail "usage: uninstall.sh SOURCE BUILD CPACK"
command -v dpkg-deb >/dev/null || { say "skipped: needs dpkg-deb for cpack"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/uninstall.XXXXXX") || fail "cannot make a temporary folder"
trap 'rm -rf "$work"' EXIT
prefix="$work/pre fix"

cmake --install "$build" --prefix "$prefix" >"$work/install.out" 2>&1 || fail "install: $(cat "$work/install.out")"
(cd "$prefix" && find . -type f | sort) >"$work/installed"
grep -qx './share/doc/pulsehub/docs/trace.md' "$work/installed" || fail "the docs are not installed: $(cat "$work/installed")"
grep -qx './bin/pulsehub' "$work/installed" || fail "the programs are not installed: $(cat "$work/installed")"
"$cpack" --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.out" 2>&1 || fail "cpack: $(cat "$work/cpack.out")"
grep -q "$prefix" "$build/install_manifest.txt" &&
    say "note: cpack left the manifest naming the prefix; the uninstall does not read it anyway"
cp "$build/install_manifest.txt" "$work/manifest"

# What else lives under the prefix, and a file a package owns.
echo other >"$prefix/bin/other-program"
mkdir -p "$prefix/share/doc/other" && echo other >"$prefix/share/doc/other/README"
mkdir "$work/fake" && cat >"$work/fake/dpkg-query" <<EOF
#!/bin/sh
[ "\$1" = -S ] && [ "\$2" = "$prefix/bin/pulsetap" ] && { echo "pulsehub: \$2"; exit 0; }
exit 1
EOF
chmod +x "$work/fake/dpkg-query"

PATH="$work/fake:$PATH" "$source/scripts/uninstall.sh" "$build" "$prefix/" >"$work/out" 2>&1 ||
    fail "uninstall: $(cat "$work/out")"
left=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
[ "$left" = "./bin/other-program ./bin/pulsetap ./share/doc/other/README " ] ||
    fail "left under the prefix: $left; said: $(cat "$work/out")"
for folder in share/pulsehub share/doc/pulsehub; do
    [ ! -e "$prefix/$folder" ] || fail "$folder is still there"
done
grep -q "kept $prefix/bin/pulsetap: the package pulsehub owns it" "$work/out" || fail "no word of the kept file: $(cat "$work/out")"
cmp -s "$work/manifest" "$build/install_manifest.txt" || fail "the uninstall changed the build's manifest"

# A second run finds nothing more to remove; a bad build folder is refused.
PATH="$work/fake:$PATH" "$source/scripts/uninstall.sh" "$build" "$prefix" >"$work/out" 2>&1 || fail "second run: $(cat "$work/out")"
grep -q "removed 0 files" "$work/out" || fail "second run: $(cat "$work/out")"
if "$source/scripts/uninstall.sh" "$work" "$prefix" >"$work/out" 2>&1; then fail "a folder that is no build was taken"; fi
say "the uninstall removed what the install put there, after cpack, and kept a package's file"
