# The mesh tests' hosts: each a network namespace with Debian's OpenSSH
# server on its own address, all on one bridge in a controller namespace
# from which ansible-playbook runs. Sourced after TEST_NAME is set, with
# the test's arguments ANSIBLE_DIR PULSEHUB PULSETAP PULSEREPORT; bash only.
#
#   mesh_hosts TAG LIFETIME HOST...
#       makes the controller namespace TAG-ctl (CTL_NS) and a namespace
#       TAG-HOST for each HOST (ns_of, addr_of, sshd_of; sshd ends after
#       LIFETIME s at the latest), the keys, known_hosts and
#       $WORK/ansible.cfg; the hosts' addresses are 198.18.0.11 on.
#   mesh_add_ipv6 HOST...
#       an IPv6 documentation address for each HOST as well (addr6_of:
#       2001:db8::11 for 198.18.0.11), and one for the controller.
#   mesh_inventory_host NAME [KEY [ADDRESS_VARIABLE]]
#       NAME's inventory line (ssh with the user key, or KEY).
#   mesh_play OUT TIMEOUT ARGS...
#       ansible-playbook from the controller, bounded by TIMEOUT s; its
#       output in OUT, its status in `status`, its seconds in `elapsed`.
# Sets hub, tap, report and playbooks from the arguments; WORK is the
# test's temporary folder. Whatever the logins started in the hosts is
# ended by its pid before the namespaces go.

. "${0%/*}/../twohost/hosts.sh" || exit 1
. "${0%/*}/../twohost/sshd.sh" || exit 1
twohost_require ss ssh ssh-keygen ansible-playbook python3
[ -x /usr/sbin/sshd ] || skip "needs sshd from openssh-server"
[ -d "$1/roles/pulsemesh" ] && hub=$(program "$2") && tap=$(program "$3") && report=$(program "$4") ||
    fail "usage: ${0##*/} ANSIBLE_DIR PULSEHUB PULSETAP PULSEREPORT"
playbooks=$(realpath "$1")

# MESH_KEEP=FOLDER: a developer's look at a run afterwards, $WORK copied there.
mesh_teardown() {
    local ns pid
    [ -n "${MESH_KEEP:-}" ] && cp -a "$WORK" "$MESH_KEEP" 2>/dev/null
    for ns in "${twohost_made_ns[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    done
    twohost_teardown
}
trap mesh_teardown EXIT
trap 'trap - EXIT; mesh_teardown; exit 130' INT
trap 'trap - EXIT; mesh_teardown; exit 143' TERM
WORK=$(mktemp -d "${TMPDIR:-/tmp}/mesh.XXXXXX") || fail "cannot make a temporary folder"
declare -A ns_of addr_of addr6_of sshd_of

mesh_hosts() {
    local tag=$1 lifetime=$2 host number=10
    shift 2
    CTL_NS=$tag-ctl
    ip netns add "$CTL_NS" 2>"$WORK/ns.err" || skip "cannot create network namespaces: $(cat "$WORK/ns.err")"
    twohost_made_ns+=("$CTL_NS")
    ip -n "$CTL_NS" link set lo up
    ip -n "$CTL_NS" link add br0 type bridge &&
        ip -n "$CTL_NS" addr add 198.18.0.254/24 dev br0 &&
        ip -n "$CTL_NS" link set br0 up || fail "cannot make the controller's bridge"
    sshd_keys "$WORK/ssh"
    for host in "$@"; do
        number=$((number + 1))
        ns_of[$host]=$tag-$host
        addr_of[$host]=198.18.0.$number
        ip netns add "${ns_of[$host]}" || fail "cannot create namespace for $host"
        twohost_made_ns+=("${ns_of[$host]}")
        ip link add "m-$host" netns "$CTL_NS" type veth peer name eth0 netns "${ns_of[$host]}" &&
            ip -n "$CTL_NS" link set "m-$host" master br0 && ip -n "$CTL_NS" link set "m-$host" up &&
            ip -n "${ns_of[$host]}" link set lo up &&
            ip -n "${ns_of[$host]}" addr add "${addr_of[$host]}/24" dev eth0 &&
            ip -n "${ns_of[$host]}" link set eth0 up || fail "cannot link $host to the bridge"
        twohost_hosts_file "${ns_of[$host]}" "${addr_of[$host]}"
        sshd_start "${ns_of[$host]}" "${addr_of[$host]}" "$host" "$lifetime"
        sshd_of[$host]=$SSHD_PID
    done
    mkdir "$WORK/ctl-home" "$WORK/cp"
    local host_key
    host_key=$(cut -d' ' -f1,2 "$SSHD_KEYS/host.pub")
    for host in "$@"; do printf '[%s]:2222 %s\n' "${addr_of[$host]}" "$host_key"; done >"$SSHD_KEYS/known_hosts"
    # ServerAlive: a host that goes down is noticed within seconds.
    cat >"$WORK/ansible.cfg" <<CFG
[defaults]
forks = 8
timeout = 5
retry_files_enabled = False
local_tmp = $WORK/ctl-home/.ansible/tmp
interpreter_python = /usr/bin/python3
[ssh_connection]
ssh_args = -o ControlMaster=auto -o ControlPersist=120s -o ServerAliveInterval=2 -o ServerAliveCountMax=3 -o UserKnownHostsFile=$SSHD_KEYS/known_hosts -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes
control_path_dir = $WORK/cp
# Named by host, so that a test can close one host's connection alone.
control_path = %(directory)s/%%h-%%p-%%r
pipelining = True
CFG
}

mesh_add_ipv6() {
    local host
    # nodad: an address still under duplicate address detection cannot be bound.
    ip -n "$CTL_NS" addr add 2001:db8::254/64 dev br0 nodad 2>/dev/null
    for host in "$@"; do
        addr6_of[$host]=2001:db8::${addr_of[$host]##*.}
        ip -n "${ns_of[$host]}" addr add "${addr6_of[$host]}/64" dev eth0 nodad ||
            fail "cannot give $host an IPv6 address"
    done
}

mesh_inventory_host() {
    printf '    %s: {ansible_host: "%s", %s: "%s", ansible_ssh_private_key_file: %s}\n' \
        "$1" "${addr_of[$1]}" "${3:-pulsemesh_address}" "${addr_of[$1]}" "$SSHD_KEYS/${2:-user}"
}

mesh_play() {
    local out=$1 limit=$2 started
    shift 2
    status=0
    started=$(date +%s.%N)
    timeout -k 5 "$limit" ip netns exec "$CTL_NS" env HOME="$WORK/ctl-home" ANSIBLE_CONFIG="$WORK/ansible.cfg" \
        ANSIBLE_NOCOLOR=1 ANSIBLE_VERBOSITY="${MESH_VERBOSITY:-0}" ansible-playbook "$@" \
        >"$out" 2>&1 </dev/null || status=$?
    elapsed=$(python3 -c 'import sys, time; print("%.1f" % (time.time() - float(sys.argv[1])))' "$started")
}
