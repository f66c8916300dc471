# Puts the calling test script inside a network namespace of its own, with
# only its loopback (127.0.0.1 and ::1) up, so that no datagram it sends
# can leave the test. Sourced by bash scripts; then
#     own_loopback SECONDS "$0" "$@"
# runs the script again in the namespace under a time limit of SECONDS and
# does not return; inside, it brings the loopback up and returns. Status 77
# (a skipped test) where no namespace, loopback or ::1 can be had.

own_loopback() {
    local limit=$1 flags=-n
    shift
    if [ -z "$PULSE_OWN_LOOPBACK" ]; then
        command -v unshare >/dev/null && command -v ip >/dev/null ||
            { echo "skipped: unshare and ip are needed"; exit 77; }
        unshare -n true 2>/dev/null || flags=-rn
        unshare $flags true 2>/dev/null || { echo "skipped: no network namespace can be made"; exit 77; }
        PULSE_OWN_LOOPBACK=1 exec timeout -k 5 "$limit" unshare $flags bash "$@"
    fi
    ip link set lo up 2>/dev/null || { echo "skipped: loopback cannot be set up"; exit 77; }
    ip -6 addr show dev lo 2>/dev/null | grep -q 'inet6 ::1/128' || { echo "skipped: no ::1"; exit 77; }
}
