# What every test script of pulsepair and the mesh shares: its messages and
# the one way to report itself skipped (status 77, CTest's SKIP_RETURN_CODE)
# when a tool it needs is missing. Sourced after TEST_NAME is set; bash only.

SKIPPED=77

say() { printf '%s: %s\n' "$TEST_NAME" "$*"; }

fail() {
    say "FAILED: $*"
    exit 1
}

skip() {
    say "skipped: $*"
    exit "$SKIPPED"
}

# require TOOL...: skipped unless every TOOL is on PATH.
require() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || skip "needs $tool"
    done
}
