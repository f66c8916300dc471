# Debian's OpenSSH server on a test host, for tests that log in to the
# hosts they make (pulsepair, the mesh playbook). Sourced after hosts.sh;
# bash only. The keys are made by the test; every sshd is a start_ns job of
# the sourcing shell, so twohost_teardown ends it by its pid.
#
#   sshd_keys DIR            host, user and stranger keys in DIR (mode 700),
#                            DIR/authorized_keys holding the user's
#   sshd_start NS ADDRESS NAME [SECONDS]
#                            sshd in namespace NS on ADDRESS port 2222, with
#                            $WORK/home-NAME bound over /root for it alone;
#                            waits (bounded) until it listens; it ends after
#                            SECONDS (280) at the latest. SSHD_PID: its pid

sshd_keys() {
    SSHD_KEYS=$1
    mkdir -m 700 "$SSHD_KEYS" || fail "cannot make $SSHD_KEYS"
    local key
    for key in host user stranger; do
        ssh-keygen -q -t ed25519 -N '' -C "$key" -f "$SSHD_KEYS/$key" || fail "ssh-keygen $key"
    done
    cp "$SSHD_KEYS/user.pub" "$SSHD_KEYS/authorized_keys"
    # sshd insists on its privilege-separation folder; the package's own
    # service would create the same one.
    [ -d /run/sshd ] || mkdir -m 755 /run/sshd
}

sshd_start() {
    local ns=$1 address=$2 name=$3 lifetime=${4:-280}
    cat >"$SSHD_KEYS/sshd-$name.conf" <<CONF
Port 2222
ListenAddress $address
HostKey $SSHD_KEYS/host
PidFile none
AuthorizedKeysFile $SSHD_KEYS/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers root
LogLevel ERROR
CONF
    # Each host has a home folder of its own, bound over /root in sshd's
    # mount namespace only (ip netns exec gives it one that propagates
    # nothing back): the logins neither read this machine's shell start-up
    # files nor leave anything in its home folder.
    mkdir "$WORK/home-$name"
    timeout -k 5 "$lifetime" ip netns exec "$ns" sh -c 'mount --bind "$1" /root && exec /usr/sbin/sshd -D -e -f "$2"' \
        sh "$WORK/home-$name" "$SSHD_KEYS/sshd-$name.conf" >"$WORK/sshd-$name.log" 2>&1 </dev/null &
    SSHD_PID=$!
    twohost_output[$SSHD_PID]=$WORK/sshd-$name.log
    local i
    for i in $(seq 200); do
        [ -n "$(ip netns exec "$ns" ss -Htln "sport = :2222")" ] && return 0
        kill -0 "$SSHD_PID" 2>/dev/null || fail "sshd on $name ended: $(printed "$SSHD_PID")"
        sleep 0.05
    done
    fail "sshd on $name did not listen within 10 s: $(printed "$SSHD_PID")"
}
