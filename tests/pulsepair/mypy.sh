#!/bin/bash
# pulsepair's type hints, checked by mypy (Debian's python3-mypy), with the
# hostrun module the mesh role's filter plugin loads. Skipped (77) where
# mypy is not installed. Usage: mypy.sh PYTHON PACKAGE_PARENT FILTER_PLUGIN
TEST_NAME=pulsepair-mypy
. "${0%/*}/../lib/script.sh" || exit 1
python=$1 parent=$2 plugin=$(realpath -- "$3")
[ -d "$parent/pulsepair" ] && [ -f "$plugin" ] || fail "usage: mypy.sh PYTHON PACKAGE_PARENT FILTER_PLUGIN"
"$python" -m mypy --version >/dev/null 2>&1 || skip "needs mypy (python3-mypy)"
cache=$(mktemp -d "${TMPDIR:-/tmp}/pulsepair-mypy.XXXXXX") || fail "cannot make a temporary folder"
trap 'rm -rf "$cache"' EXIT
cd "$parent" || fail "cannot enter $parent"
"$python" -m mypy --cache-dir "$cache" --strict --no-error-summary -p pulsepair ||
    fail "mypy found faults in the package"
"$python" -m mypy --cache-dir "$cache" --check-untyped-defs --ignore-missing-imports \
    --no-error-summary "$plugin" || fail "mypy found faults in the filter plugin"
say "the package's type hints hold"
