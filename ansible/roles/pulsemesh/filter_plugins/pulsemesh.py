# The mesh's own logic, kept out of the task files where Jinja would make
# it unreadable: which pairs run together, the exact command lines (argument
# vectors: no value ever passes through a shell's parser) and why a
# measurement failed. Filters run on the controller.
import ipaddress
import os
import re
import runpy
import secrets
import types

# How a measurement runs on a host (command lines, time limit, the reasons
# of a failure) is pulsepair's hostrun module, read from its file: the
# installed role carries a copy in files/ (so that a copy of the playbook's
# folder still has it); in the source tree it is pulsepair's own, four
# folders up.
ROLE = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
HOSTRUN_PATHS = (os.path.join(ROLE, "files", "hostrun.py"),
                 os.path.join(ROLE, os.pardir, os.pardir, os.pardir, "pulsepair", "pulsepair",
                              "hostrun.py"))


def _load(path):
    """A module's names and its text (which the hosts are sent)."""
    with open(path, encoding="utf-8") as text:
        source = text.read()
    return types.SimpleNamespace(source=source,
                                 **runpy.run_path(path, run_name="pulsemesh_" + os.path.basename(path)[:-3]))


def _load_meshrun():
    """The runner that a served run ships to its hosts, from the role's files/."""
    return _load(os.path.join(ROLE, "files", "meshrun.py"))


def _load_hostrun():
    for path in HOSTRUN_PATHS:
        if os.path.isfile(path):
            return _load(path)
    raise ImportError("the pulsemesh role needs pulsepair's hostrun.py in %s or %s: copy the "
                      "installed playbook folder, or keep ansible/ beside pulsepair/"
                      % tuple(os.path.normpath(p) for p in HOSTRUN_PATHS))


hostrun = _load_hostrun()
meshrun = _load_meshrun()

# Inventory names become folder names SERVER__CLIENT and pass through ssh:
# letters, digits, dots and dashes, not beginning with a dash or a dot.
# Every pattern here is matched whole (fullmatch): "$" alone would let a
# final newline through.
HOST_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9.-]*")
# Group, schedule and run names go into unit names, folder names and the
# cron file's comment; user names into the cron line.
PLAIN_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*")
USER_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*\$?")
WHOLE = re.compile(r"[0-9]+")
DECIMAL = re.compile(r"[0-9]+(?:\.[0-9]+)?")
# C0 and C1 control characters and DEL: no value that reaches a file, a
# unit or a command line may hold one.
CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")
BOOLEANS = ("yes", "no", "true", "false", "on", "off", "1", "0")
MAX_MESSAGE = hostrun.MAX_MESSAGE
DIRECTIONS = hostrun.DIRECTIONS

# Runs a program in its measurement folder (made fresh under the login's
# home folder unless absolute), what it prints in NAME.out beside its log and its
# pid (that of timeout(1), which passes a signal on) in NAME.pid, so that
# it can be stopped later without any search by name. The folder and the
# command are positional parameters: the script itself is fixed text.
RUN_IN_FOLDER = ('cd "$HOME" && mkdir -p -- "$1" && cd -- "$1" && name=$2 && shift 2 && '
                 'echo $$ >"$name.pid" && exec "$@" >"$name.out" 2>&1 </dev/null')

# Waits, in a measurement's folder, for pulsehub's first console line
# and prints it without the program's name: "bound UDP ..." or why it
# could not. Status 3 when no line came within $2 seconds. Ansible's
# wait_for cannot do it: it fails outright on a file that exists but is
# still empty, which pulsehub's console file is from its creation until
# its first line, for long on a loaded host. The folder itself may not
# be there yet: pulsehub's job makes it.
WAIT_BOUND = ('end=$(($(date +%s) + $2)); while :; do '
              'line=$(cd "$HOME" && cd -- "$1" 2>/dev/null && grep -m 1 "^pulsehub: " pulsehub.out 2>/dev/null) && '
              '{ printf "%s\\n" "${line#pulsehub: }"; exit 0; }; '
              '[ "$(date +%s)" -lt "$end" ] || exit 3; sleep 0.2; done')

# How each variable of the role is checked (_setting_problem): its kind,
# and for numbers the range. pulsemesh_run_time, when given, names the run.
SETTINGS = {
    "pulsemesh_group": ("name",), "pulsemesh_schedule_name": ("name",), "pulsemesh_run_time": ("run",),
    "pulsemesh_count": ("whole", 0, 2 ** 31 - 1), "pulsemesh_size": ("whole", 0, MAX_MESSAGE),
    "pulsemesh_port": ("whole", 1, 65535), "pulsemesh_time_limit": ("whole", 0, 10 ** 6),
    "pulsemesh_bind_wait": ("whole", 1, 3600), "pulsemesh_drain_wait": ("whole", 0, 3600),
    "pulsemesh_every_minutes": ("whole", 1, 10 ** 6), "pulsemesh_pause": ("decimal", 0, 2 ** 32 - 1),
    "pulsemesh_message": ("message",), "pulsemesh_directions": ("directions",),
    "pulsemesh_parallel": ("boolean",), "pulsemesh_remote_keep": ("boolean",),
    "pulsemesh_served": ("boolean",),
    "pulsemesh_install_become": ("boolean",), "pulsemesh_schedule_start": ("boolean",),
    "pulsemesh_hub": ("program",), "pulsemesh_tap": ("program",), "pulsemesh_playbook_command": ("program",),
    "pulsemesh_report": ("program", "or empty"), "pulsemesh_package": ("path", "or empty"),
    "pulsemesh_openmetrics_file": ("path", "or empty"), "pulsemesh_inventory": ("path", "or empty"),
    "pulsemesh_results": ("path",), "pulsemesh_remote_dir": ("path",), "pulsemesh_unit_dir": ("path",),
    "pulsemesh_cron_file": ("path",), "pulsemesh_playbook": ("path",),
    "pulsemesh_scheduler": ("one of", "systemd", "cron"), "pulsemesh_cron_user": ("user",),
    "pulsemesh_schedule_extra": ("words",),
}


def _shown(value):
    """A value as a message may quote it: control characters as escapes."""
    return CONTROL.sub(lambda m: {"\n": "\\n", "\r": "\\r", "\t": "\\t"}.get(
        m.group(), "\\x%02x" % ord(m.group())), str(value))


def _setting_problem(name, value, kind):
    """Why one variable cannot be used, or None. Checked whole: the text
    that would reach the file, unit or command line."""
    what = kind[0]
    if what == "directions" and value in DIRECTIONS:
        return None  # -e mesh_directions=upload: one direction as a word
    if what == "words" or what == "directions":
        if not isinstance(value, (list, tuple)):
            return "%s must be a list" % name
        for word in value:
            if not isinstance(word, str) or CONTROL.search(word):
                return "%s: '%s' holds a control character or is no text" % (name, _shown(word))
        if what == "directions" and (not value or any(d not in DIRECTIONS for d in value)):
            return "%s must list download, upload or both" % name
        return None
    if isinstance(value, (dict, list, tuple)) or value is None:
        return "%s must be a single value" % name
    if isinstance(value, bool) and what != "boolean":
        return "%s must not be true or false" % name
    text = str(value)
    if CONTROL.search(text):
        return "%s '%s' holds a control character" % (name, _shown(text))
    if text == "" and (kind[-1] == "or empty" or what in ("run", "message")):
        return None
    if what in ("whole", "decimal"):
        if not (WHOLE if what == "whole" else DECIMAL).fullmatch(text) or \
                not kind[1] <= float(text) <= kind[2]:
            return "%s '%s' must be a %s number from %s to %s" % (
                name, text, "whole" if what == "whole" else "decimal", kind[1], kind[2])
    elif what == "boolean":
        if not isinstance(value, bool) and text.lower() not in BOOLEANS:
            return "%s '%s' must be true or false" % (name, text)
    elif what == "name":
        if not PLAIN_NAME.fullmatch(text):
            return "%s '%s': use letters, digits, '_', '.' and '-' only" % (name, text)
    elif what == "run":
        if not PLAIN_NAME.fullmatch(text) or text in (".", ".."):
            return "%s '%s': use letters, digits, '_', '.' and '-' only" % (name, text)
    elif what == "user":
        if not USER_NAME.fullmatch(text):
            return "%s '%s' is no user name" % (name, text)
    elif what == "one of":
        if text not in kind[1:]:
            return "%s '%s' must be one of %s" % (name, text, ", ".join(kind[1:]))
    elif what == "message":
        if len(text.encode("utf-8", "surrogateescape")) > MAX_MESSAGE:
            return "%s is longer than %d bytes, which the receiver cannot take" % (name, MAX_MESSAGE)
    elif what in ("program", "path"):
        if text == "":
            return "%s is empty" % name
        if what == "program" and text.startswith("-"):
            return "%s '%s' would be read as an option" % (name, text)
    return None


def _check_settings(settings):
    """Problems with the role's variables, one sentence each."""
    problems = []
    for name, value in settings.items():
        kind = SETTINGS.get(name)
        if kind is None:
            problems.append("%s is not a variable of the role" % name)
            continue
        problem = _setting_problem(name, value, kind)
        if problem:
            problems.append(problem)
    return problems


def _given_address(hostvars, host):
    values = hostvars[host]
    return values.get("pulsemesh_address", values.get("mesh_address"))


def address_of(hostvars, host):
    """A host's address to measure through: pulsemesh_address, or the
    older mesh_address; an IPv6 address as the programs take it, without
    the brackets that an inventory may write around it. None when it has
    neither."""
    address = _given_address(hostvars, host)
    if address is None:
        return None
    text = str(address)
    return text[1:-1] if text.startswith("[") and text.endswith("]") else text


def mesh_family(hosts, hostvars):
    """6 when the mesh's addresses are IPv6 (the programs then take -6),
    else 4; the inventory step has made sure that there is one family."""
    for host in hosts:
        if ":" in str(address_of(hostvars, host) or ""):
            return 6
    return 4


def _family_option(hosts, hostvars):
    return ["-6"] if mesh_family(hosts, hostvars) == 6 else []


def mesh_addresses(hosts, hostvars):
    """host -> its address to measure through, for the run's mesh.json."""
    return dict((host, address_of(hostvars, host)) for host in hosts)


def _parse_address(address):
    """The address as one family or the other, checked whole: a dotted
    IPv4 address, or an IPv6 address (in brackets or not) without a zone."""
    text = str(address)
    if CONTROL.search(text) or text != text.strip():
        raise ValueError(text)
    if text.startswith("[") and text.endswith("]"):
        text = text[1:-1]
        return ipaddress.IPv6Address(text)
    if ":" in text:
        if "%" in text:
            raise ValueError(text)
        return ipaddress.IPv6Address(text)
    return ipaddress.IPv4Address(text)


def _check_hosts(hosts, hostvars):
    """Problems with the inventory, one sentence each; empty when usable."""
    problems = []
    seen = {}  # type: dict
    families = {}  # type: dict
    for host in hosts:
        if not HOST_NAME.fullmatch(host) or "__" in host:
            problems.append("inventory name '%s': use letters, digits, '.' and '-' only" % _shown(host))
            continue
        address = _given_address(hostvars, host)
        if address is None:
            problems.append("%s has no pulsemesh_address (the IPv4 or IPv6 address to measure through)" % host)
            continue
        try:
            parsed = _parse_address(address)
        except ValueError:
            problems.append("%s: pulsemesh_address '%s' is no dotted IPv4 address nor an IPv6 address "
                            "without a zone" % (host, _shown(address)))
            continue
        if parsed.is_unspecified or parsed.is_multicast:
            problems.append("%s: pulsemesh_address %s cannot be bound to measure through" % (host, address))
        if str(parsed) in seen:
            problems.append("%s and %s share the pulsemesh_address %s" % (seen[str(parsed)], host, parsed))
        seen[str(parsed)] = host
        families.setdefault(parsed.version, host)
    if len(families) > 1:
        problems.append("a mesh measures over one family: %s has an IPv4 address, %s an IPv6 one"
                        % (families[4], families[6]))
    return problems


def mesh_problems(hosts, hostvars, settings=None):
    """Everything that keeps the mesh (or its schedule) from running: the
    inventory's names and addresses and the role's variables, checked
    before any host is contacted or any file written."""
    problems = _check_hosts(hosts, hostvars) + _check_settings(settings or {})
    settings = settings or {}
    if str(settings.get("pulsemesh_served", "")).lower() in ("true", "yes", "on", "1") and \
            WHOLE.fullmatch(str(settings.get("pulsemesh_port"))) and int(str(settings["pulsemesh_port"])) > 65533:
        problems.append("a served mesh serves uploads on pulsemesh_port + 1 and keeps its rounds "
                        "over pulsemesh_port + 2: pulsemesh_port must be below 65534")
    return problems


def mesh_pair_folders(hosts, run_folder):
    return ["%s/%s__%s" % (run_folder, s, c) for s in hosts for c in hosts if s != c]


def _rounds(hosts, directions, parallel):
    """Rounds of units (server, client, direction); the units of one round
    share no host. In parallel, the circle method pairs every host with
    every other in len(hosts) - 1 rounds (len(hosts) with an odd count, one
    host resting each time), and each such round is run once per
    orientation and direction."""
    if not parallel:
        return [[(s, c, d)] for s in hosts for c in hosts if s != c for d in directions]
    ring = list(hosts) + ([None] if len(hosts) % 2 else [])
    rounds = []
    for _ in range(len(ring) - 1):
        pairs = [(ring[i], ring[-1 - i]) for i in range(len(ring) // 2)]
        pairs = [p for p in pairs if None not in p]
        for flip in (False, True):
            for d in directions:
                rounds.append([((y, x) if flip else (x, y)) + (d,) for x, y in pairs])
        ring = [ring[0], ring[-1]] + ring[1:-1]
    return rounds


def _limit(settings):
    limit = settings.get("time_limit")
    if limit:
        return int(limit)
    return hostrun.time_limit(int(settings["count"]), float(settings["pause"]))


def _remote_folder(settings, run, server, client, direction):
    return "%s/%s/%s__%s/%s" % (str(settings["remote_dir"]).rstrip("/"), run, server, client, direction)


def _absolute(home, folder):
    return folder if folder.startswith("/") else "%s/%s" % (str(home or "~").rstrip("/"), folder)


def mesh_rounds(hosts, hostvars, settings):
    """Every measurement of the run, as rounds (lists) of units (dicts).

    settings: count, pause, size, message, port, directions, parallel,
    time_limit, remote_dir, hub, tap, run, results."""
    count, pause, port = int(settings["count"]), float(settings["pause"]), int(settings["port"])
    message = settings.get("message") or ""
    if not message:
        # A message of the size asked for: the datagram carries 3 bytes more.
        message = ("pulse" * (int(settings["size"]) // 5 + 1))[: int(settings["size"])]
    directions = [d for d in DIRECTIONS if d in settings["directions"]]
    limit = _limit(settings)
    family = _family_option(hosts, hostvars)
    rounds = []
    for group in _rounds(sorted(hosts), directions, bool(settings.get("parallel"))):
        units = []
        for server, client, direction in group:
            saddr = str(address_of(hostvars, server))
            caddr = str(address_of(hostvars, client))
            folder = _remote_folder(settings, settings["run"], server, client, direction)
            stream = (direction, count, pause, message, port)
            hub = [settings["hub"]] + family + hostrun.hub_args(*stream, bind=saddr, allow=caddr, verbose=True)
            tap = [settings["tap"]] + family + hostrun.tap_args(*stream, saddr, bind=caddr, verbose=True)
            timeout = ["timeout", "-k", "5", str(limit)]
            server_log, client_log = hostrun.log_names(direction)
            units.append({
                "key": "%s__%s/%s" % (server, client, direction),
                "server": server,
                "client": client,
                "direction": direction,
                "folder": "%s/%s/%s__%s" % (settings["results"], settings["run"], server, client),
                "remote": folder,
                "server_remote": _absolute(hostvars[server].get("pulsemesh_home"), folder),
                "client_remote": _absolute(hostvars[client].get("pulsemesh_home"), folder),
                "limit": limit,
                "port": port,
                "hub_argv": ["sh", "-c", RUN_IN_FOLDER, "sh", folder, "pulsehub"] + timeout + hub,
                "tap_argv": ["sh", "-c", RUN_IN_FOLDER, "sh", folder, "pulsetap"] + timeout + tap,
                "stop_argv": ["sh", "-c", 'cd "$HOME" && cd -- "$1" && kill -TERM "$(cat pulsehub.pid)"',
                              "sh", folder],
                "bound_argv": ["sh", "-c", WAIT_BOUND, "sh", folder],
                "server_log": server_log,
                "client_log": client_log,
            })
        rounds.append(units)
    return rounds


# --- served: servers once per run, clients in rounds --------------------------

# A served run is kept by the hosts themselves (files/meshrun.py): each
# round has a slot of a common clock, sized from its stream, and its jobs
# end with the slot at the latest, so no host is ever in two rounds at once
# and a lost partner costs a job its slot, not more. Within that bound a
# round ends as soon as its jobs have: the hosts tell each other how far
# they are (UDP on the port after the upload servers'), and a client starts
# once its server is free. Measured with the namespace test on a 2-core
# machine under a load of 7 to 13 (docs/mesh.md): a stream of 1,000
# datagrams at 1 ms and its end markers, 2 s on paper, took up to 4.3 s
# from the slot's start, pulsetap's start included.
PACE_SLACK = 2.0
MARKERS_S = 1.0
SLOT_GUARD_S = 1.0
# Before the first slot: the runner's start on every host (one SSH module
# run each, all at once) and the servers' bind; the runners started 2.5 to
# 9.7 s after the plan under that load. The first round begins as soon as
# its server listens; this is only its bound.
LEAD_S = 10.0
# What the plan expects a round to cost beyond its stream and end markers
# (the programs' start, the record's taking, the barrier's questions), and
# the runners' start before the first; measured with the namespace test
# (docs/mesh.md).
ROUND_EXTRA_S = 0.5
START_S = 3.0
# The run's fixed cost besides the rounds, for the plan: the checks and the
# plan before, the records' way home and the summary after, most of it
# Ansible's start and its tasks; measured with the namespace test.
FIXED_S = 20.0


def served_port(settings, direction):
    """Each host serves downloads on pulsemesh_port and uploads on the next."""
    return int(settings["port"]) + (1 if direction == hostrun.UPLOAD else 0)


def _message(settings):
    message = settings.get("message") or ""
    if not message:
        # A message of the size asked for: the datagram carries 3 bytes more.
        message = ("pulse" * (int(settings["size"]) // 5 + 1))[: int(settings["size"])]
    return message


def _slot_seconds(settings):
    """A round's slot: its stream, stretched as a loaded host paces it, the
    end markers and a guard; pulsemesh_time_limit, when given, instead."""
    if settings.get("time_limit") and int(settings["time_limit"]):
        return float(int(settings["time_limit"]))
    stream = int(settings["count"]) * float(settings["pause"]) / 1000
    return round((stream + MARKERS_S) * PACE_SLACK + SLOT_GUARD_S, 1)


def mesh_served(hosts, hostvars, settings):
    """A served mesh run: which servers each host starts, and for each
    round what each host in it runs (its pulsetap, or the taking of its
    served record for that client) in which slot, with the plan of
    expected times.

    settings: as mesh_rounds (parallel: several pairs to a round, else
    one measurement at a time), bind_wait. Returns {servers: host -> [server],
    rounds: [host -> job], slots: [[begin, end]] (seconds from the first),
    units: [unit], plan: {rounds: [...], seconds}}."""
    count, pause = int(settings["count"]), float(settings["pause"])
    message = _message(settings)
    directions = [d for d in DIRECTIONS if d in settings["directions"]]
    slot = _slot_seconds(settings)
    family = _family_option(hosts, hostvars)
    hosts = sorted(hosts)
    base = "%s/%s" % (str(settings["remote_dir"]).rstrip("/"), settings["run"])
    rounds, units, plan, slots = [], [], [], []  # type: (list, list, list, list)
    parallel = str(settings.get("parallel", True)).lower() in ("true", "yes", "on", "1")
    last = dict((host, -1) for host in hosts)  # each host's latest round so far; -1: listening
    previous = []  # type: list
    # A round is expected to cost its stream, not its slot: the barrier ends it early.
    expected = min(slot, round(count * pause / 1000 + MARKERS_S + ROUND_EXTRA_S, 1))
    for index, group in enumerate(_rounds(hosts, directions, parallel)):
        jobs, keys = {}, []
        for server, client, direction in group:
            saddr, caddr = str(address_of(hostvars, server)), str(address_of(hostvars, client))
            port = served_port(settings, direction)
            folder = _remote_folder(settings, settings["run"], server, client, direction)
            server_log, client_log = hostrun.log_names(direction)
            tap = [settings["tap"]] + family + hostrun.tap_args(direction, count, pause, message, port,
                                                                saddr, bind=caddr, verbose=True)
            key = "%s__%s/%s" % (server, client, direction)
            # The client starts once its server has ended its previous round;
            # one at a time, once both hosts of the round before have too.
            after = [[server, last[server]]] + ([] if parallel else
                                                 [[h, index - 1] for h in previous if h not in (server, client)])
            # timeout(1) only as a backstop: the runner ends pulsetap with its slot.
            jobs[client] = {"key": key, "role": "client", "partner": server, "after": after,
                            "argv": ["sh", "-c", RUN_IN_FOLDER, "sh", folder, "pulsetap",
                                     "timeout", "-k", "5", str(int(slot) + 5)] + tap}
            jobs[server] = {"key": key, "role": "server", "partner": client,
                            "served": "%s/served/%s" % (base, direction), "log": server_log,
                            "pair": folder, "direction": direction}
            units.append({"key": key, "server": server, "client": client, "direction": direction,
                          "round": index, "limit": slot, "port": port,
                          "folder": "%s/%s/%s__%s" % (settings["results"], settings["run"], server, client),
                          "remote": folder, "server_log": server_log, "client_log": client_log})
            keys.append(key)
        rounds.append(jobs)
        for host in jobs:
            last[host] = index
        previous = sorted(jobs)
        slots.append([round(index * slot, 1), round((index + 1) * slot, 1)])
        plan.append({"round": index + 1, "measurements": keys, "seconds": expected, "slot": slot})
    lead = LEAD_S
    lifetime = str(int(lead + slot * len(rounds) + int(settings.get("bind_wait", 20)) + 120))
    servers = {}  # type: dict
    for host in hosts:
        own = str(address_of(hostvars, host))
        others = [str(address_of(hostvars, h)) for h in hosts if h != host]
        servers[host] = []
        for direction in directions:
            folder = "%s/served/%s" % (base, direction)
            hub = [settings["hub"]] + family + hostrun.serve_args(direction, count, pause, message,
                                                         served_port(settings, direction),
                                                         allow=others, bind=own, verbose=True)
            servers[host].append({"key": "%s/%s" % (host, direction), "direction": direction,
                                  "folder": folder, "argv": ["sh", "-c", RUN_IN_FOLDER, "sh", folder,
                                                             "pulsehub", "timeout", "-k", "5", lifetime] + hub})
    total = FIXED_S + START_S + expected * len(rounds)
    bound = FIXED_S + lead + slot * len(rounds)
    # A token of the run in every question and answer of the barrier: only
    # the run's own hosts, told it over SSH, can speak for it.
    exchange = {"port": int(settings["port"]) + 2, "token": secrets.token_hex(8),
                "family": mesh_family(hosts, hostvars)}
    return {"servers": servers, "rounds": rounds, "slots": slots, "units": units, "base": base,
            "lifetime": int(lifetime), "lead": lead, "exchange": exchange,
            "addresses": dict((h, str(address_of(hostvars, h))) for h in hosts),
            "plan": {"rounds": plan, "seconds": round(total, 1), "bound": round(bound, 1), "lead": lead}}


def mesh_plan_text(served):
    """The plan of a served mesh, as a dry run prints it."""
    plan = served["plan"]
    lines = ["%d measurements in %d rounds, no host twice in a round; expected %s s (%s min), "
             "at most %s s (%s min) should every round take its whole slot"
             % (len(served["units"]), len(plan["rounds"]), plan["seconds"], round(plan["seconds"] / 60, 1),
                plan["bound"], round(plan["bound"] / 60, 1))]
    lines.append("servers start once, and the hosts keep the rounds themselves, each ending as soon as "
                 "its jobs have and at the latest with its slot: %s s for the runners' start (at most %s "
                 "s), %s s for the run's checks and summary" % (START_S, plan["lead"], FIXED_S))
    for r in plan["rounds"]:
        lines.append("round %d, %s s (slot %s s): %s" % (r["round"], r["seconds"], r["slot"],
                                                         " ".join(r["measurements"])))
    return lines


def mesh_host_schedule(served, host, start_at, bind_wait, keep=False):
    """What `host` runs, as files/meshrun.py reads it: its servers, its job
    in each round with the round's slot on the common clock (seconds since
    the epoch from start_at on), the files it sends home and the run's
    folder that it removes at the end (none when kept)."""
    start_at = float(start_at)
    rounds, dependents = [], []
    for index, (jobs, (begin, end)) in enumerate(zip(served["rounds"], served["slots"])):
        job = jobs.get(host)
        if job is not None:
            rounds.append({"index": index, "begin": round(start_at + begin, 3),
                           "end": round(start_at + end, 3), "job": job})
        # Who waits for this host in this round: it answers them to the end.
        for other, theirs in jobs.items():
            for waited, needed in theirs.get("after", []):
                if waited == host:
                    dependents.append([other, index, needed, round(start_at + begin, 3)])
    files = {}
    for unit in served["units"]:
        for role, name, _ in meshrun.unit_files(unit):
            if unit[role] == host:
                files[name] = "%s/%s" % (unit["remote"], name.rsplit("/", 1)[1])
    addresses = served["addresses"]
    exchange = dict(served["exchange"], bind=addresses[host],
                    peers=dict((h, a) for h, a in addresses.items() if h != host))
    return {"servers": served["servers"][host], "rounds": rounds, "files": files,
            "bind_wait": int(bind_wait), "remove": "" if keep else served["base"],
            "exchange": exchange, "dependents": dependents}


def mesh_timing(rounds, served, start_at):
    """How the hosts kept the rounds, one line for the run's output: when
    the runners started against the first slot, the longest job, how long
    the rounds took against their slots, and any host that kept the slots
    alone (its barrier's exchange could not open)."""
    start_at = float(start_at)
    starts = [r["started"] for r in rounds.values() if r.get("started")]
    spans = [span for r in rounds.values() for span in r.get("rounds", [])]
    jobs = [end - begin for begin, end in spans]
    if not starts:
        return "no host's runner reported its times"
    line = ("%d rounds in slots of %s s from %s s after the plan; the runners started %.1f to %.1f s "
            "before the first slot; %d jobs, the longest %.1f s"
            % (len(served["slots"]), served["plan"]["rounds"][0]["slot"] if served["slots"] else 0,
               served["lead"], start_at - max(starts), start_at - min(starts), len(jobs),
               max(jobs or [0])))
    if spans:
        took = max(end for _, end in spans) - min(begin for begin, _ in spans)
        line += ("; the rounds took %.1f s from the first job's start to the last one's end, %.2f s a "
                 "round (their slots: %.1f s)" % (took, took / max(1, len(served["slots"])),
                                                   served["slots"][-1][1] if served["slots"] else 0))
    alone = sorted("%s (%s)" % (host, r["exchange"]) for host, r in rounds.items() if r.get("exchange"))
    if alone:
        line += "; kept the slots alone: " + ", ".join(alone)
    return line


def mesh_served_lost(values):
    """Why a host's part of a served run is missing, from its variables
    (its check's problem and its run's registered result); empty when
    its bundle came."""
    if "pulsemesh_problem" not in values:
        return "it was not checked"
    if values["pulsemesh_problem"]:
        return values["pulsemesh_problem"]
    result = values.get("pulsemesh_bundle") or {}
    said = " ".join(("%s %s" % (result.get("stderr") or "", result.get("msg") or "")).split())[:400]
    if result.get("unreachable"):
        return hostrun.joined(hostrun.ssh_failed(values.get("inventory_hostname", "the host")), [said])
    if result.get("failed") or "stdout" not in result:
        return hostrun.joined("its mesh runner failed", [said])
    return ""


def mesh_runner_argv(main):
    """python3 -c with the host-side runner and its entry `main` (run on
    the hosts, home on the controller)."""
    entry = {"run": meshrun.RUN_MAIN, "home": meshrun.HOME_MAIN}[main]
    return ["python3", "-c", hostrun.source + "\n" + meshrun.source + "\n" + entry]


def _record_missing(u):
    """Why a measurement's two records are not both home, or None."""
    for role, log in (("server", u["server_log"]), ("client", u["client_log"])):
        if not os.path.exists(os.path.join(u["folder"], log)):
            return "the record %s did not come home from %s" % (log, u[role])
    return None


def mesh_served_outcome(units, done, lost):
    """Why each unit of a served run failed. done: host -> {key/role ->
    {rc, out}} of the rounds' jobs (rc None: the job did not run); lost: host -> why it was
    lost (unusable, no server, or down), for the hosts that were. Returns
    notes {folder, direction, reason}."""
    notes = []
    for u in units:
        key, reason = u["key"], None
        client = (done.get(u["client"]) or {}).get(key + "/client")
        server = (done.get(u["server"]) or {}).get(key + "/server")
        tap_out = _tail(os.path.join(u["folder"], u["direction"] + "-pulsetap.out"))
        for role in ("server", "client"):
            result = server if role == "server" else client
            if result is None and u[role] in lost:
                reason = "%s is not usable: %s" % (u[role], lost[u[role]])
                partner = "client" if role == "server" else "server"
                if ((client if partner == "client" else server) or {}).get("rc") == 0:
                    # Measured before the host was lost: its record was still
                    # on it, since a served run brings the records home at its end.
                    reason += ("; this measurement ran, but %s's record of it was lost with %s, and "
                               "only %s's came home" % (u[role], u[role], u[partner]))
            elif result is not None and result.get("unreachable"):
                reason = hostrun.joined(hostrun.ssh_failed(u[role]), [result.get("out", "")])
            if reason:
                break
        if reason is None and (client is None or server is None):
            reason = "the round did not run on %s" % (u["client"] if client is None else u["server"])
        for role, result in (("client", client), ("server", server)):
            if reason is None and result is not None and result.get("rc") is None:
                reason = hostrun.joined("the round did not run on %s" % u[role], [result.get("out", "")])
        client, server = client or {}, server or {}
        if reason is None and client.get("rc") == 124:
            reason = "%s: pulsetap on %s had not ended" % (hostrun.over_time(u["limit"]), u["client"])
        elif reason is None and client.get("rc") != 0:
            reason = hostrun.joined(hostrun.failed_with("pulsetap", u["client"], client.get("rc")), [tap_out])
        elif reason is None and server.get("rc") != 0:
            reason = hostrun.joined("the served pulsehub on %s left no record of it" % u["server"],
                                    [server.get("out", "")])
        if reason is None:
            reason = _record_missing(u)
        if reason:
            notes.append({"folder": u["folder"], "direction": u["direction"], "reason": reason})
    return notes


def _item(result):
    return result.get(result.get("ansible_loop_var", "item"), {})


def _by_key(results):
    return {_item(r).get("key"): r for r in (results or {}).get("results", [])}


def _said(result):
    text = (result.get("msg") or result.get("stderr") or "").strip()
    return " ".join(text.split())[:400]


def _hub_said(result):
    """pulsehub's first console line as the bind wait printed it, or ""."""
    lines = (result.get("stdout") or "").splitlines()
    return lines[0].strip() if lines and not result.get("failed") else ""


def _tail(path, lines=3):
    """The last lines a program wrote, for a reason; empty when unknown."""
    try:
        with open(path, "rb") as f:
            text = f.read()[-2000:].decode("utf-8", "replace")
    except OSError:
        return ""
    kept = [line.strip() for line in text.replace("\r", "\n").split("\n") if line.strip()]
    return " / ".join(kept[-lines:])


def mesh_ready(units, down):
    """The units whose hosts are usable; `down` maps host -> reason."""
    return [u for u in units if u["server"] not in down and u["client"] not in down]


def mesh_skipped(units, down):
    """Failure notes for the units that a down host keeps from running."""
    notes = []
    for u in units:
        for role in ("server", "client"):
            if u[role] in down:
                notes.append({"folder": u["folder"], "direction": u["direction"],
                              "reason": "%s is not usable: %s" % (u[role], down[u[role]])})
                break
    return notes


def mesh_started(units, results):
    """The units whose step (a task looped over them) went well."""
    by_key = _by_key(results)
    return [u for u in units
            if not by_key.get(u["key"], {}).get("failed") and not by_key.get(u["key"], {}).get("unreachable")
            and not by_key.get(u["key"], {}).get("skipped")]


def mesh_bound(units, results):
    """The units whose pulsehub says it bound its port."""
    by_key = _by_key(results)
    ready = []
    for u in units:
        r = by_key.get(u["key"], {})
        if not r.get("failed") and _hub_said(r).startswith("bound UDP"):
            ready.append(u)
    return ready


def mesh_unfinished(units, results):
    """The units whose job (async_status) had not finished."""
    by_key = _by_key(results)
    return [u for u in units if not by_key.get(u["key"], {}).get("finished")]


def mesh_outcome(units, steps, bind_wait, drain_wait=10):
    """Why each unit failed, or nothing for those that went well.

    steps: the registered results of hub (start), bound (the bind wait), tap
    (start), tap_done and hub_done (async_status), stopped (the units whose
    pulsehub was stopped after pulsetap had ended). Returns notes
    {folder, direction, reason} and `down`, host -> reason for the hosts
    that could not be reached."""
    by = {name: _by_key(steps.get(name)) for name in ("hub", "bound", "tap", "tap_done", "hub_done")}
    stopped = {u["key"] for u in steps.get("stopped") or []}
    notes, down = [], {}
    for u in units:
        key, server, client = u["key"], u["server"], u["client"]
        hub_err = _tail(os.path.join(u["folder"], u["direction"] + "-pulsehub.out"))
        tap_err = _tail(os.path.join(u["folder"], u["direction"] + "-pulsetap.out"))
        reason = None
        hub, bound, tap = by["hub"].get(key, {}), by["bound"].get(key), by["tap"].get(key)
        tap_done, hub_done = by["tap_done"].get(key, {}), by["hub_done"].get(key, {})
        if hub.get("unreachable"):
            reason = hostrun.joined(hostrun.ssh_failed(server), [_said(hub)])
            down[server] = reason
        elif hub.get("failed"):
            reason = "pulsehub could not be started on %s: %s" % (server, _said(hub))
        elif bound is None or bound.get("failed") or not _hub_said(bound).startswith("bound UDP"):
            if bound is not None and bound.get("unreachable"):
                reason = hostrun.joined(hostrun.ssh_failed(server), [_said(bound)])
                down[server] = reason
            elif bound is not None and _hub_said(bound):
                reason = hostrun.joined(
                    hostrun.bind_failure(server, hub_err, int(u["port"])) or "pulsehub on %s" % server,
                    [hub_err or _hub_said(bound)])
            elif bound is None or bound.get("rc") == 3:
                reason = "pulsehub on %s did not bind its port within %s s%s" % (
                    server, bind_wait, (": " + hub_err) if hub_err else "")
            else:
                reason = "the wait for pulsehub on %s failed: %s" % (server, _said(bound) or "status %s" % bound.get("rc"))
        elif tap is None or tap.get("unreachable"):
            reason = hostrun.joined(hostrun.ssh_failed(client), [_said(tap or {})])
            down[client] = reason
        elif tap.get("failed"):
            reason = "pulsetap could not be started on %s: %s" % (client, _said(tap))
        elif tap_done.get("unreachable"):
            reason = hostrun.joined(hostrun.ssh_failed(client) + " while pulsetap ran", [_said(tap_done)])
            down[client] = reason
        elif not tap_done.get("finished") or tap_done.get("rc") == 124:
            reason = "%s: pulsetap on %s had not ended" % (hostrun.over_time(u["limit"]), client)
        elif tap_done.get("rc") != 0:
            reason = hostrun.joined(hostrun.failed_with("pulsetap", client, tap_done.get("rc")), [tap_err])
        elif key in stopped:
            if u["direction"] == "upload":
                reason = hostrun.no_end_marker("pulsetap on " + client, "pulsehub on " + server,
                                               drain_wait) + ": it was stopped"
            else:
                reason = ("pulsehub on %s did not end after pulsetap on %s had: it was stopped"
                          % (server, client))
        elif hub_done.get("unreachable"):
            reason = hostrun.joined(hostrun.ssh_failed(server) + " while pulsehub ran", [_said(hub_done)])
            down[server] = reason
        elif hub_done.get("rc") not in (0, None):
            reason = hostrun.joined(hostrun.failed_with("pulsehub", server, hub_done.get("rc")), [hub_err])
        else:
            reason = _record_missing(u)
        if reason:
            notes.append({"folder": u["folder"], "direction": u["direction"], "reason": reason})
    return {"notes": notes, "down": down}


def mesh_fetches(units):
    """What comes home for each unit: (host, remote file, local file)."""
    out = []
    for u in units:
        for role, program, log in (("server", "pulsehub", u["server_log"]), ("client", "pulsetap", u["client_log"])):
            remote = u[role + "_remote"]
            out.append({"key": u["key"], "host": u[role], "src": remote + "/" + log,
                        "dest": u["folder"] + "/" + log})
            out.append({"key": u["key"], "host": u[role], "src": "%s/%s.out" % (remote, program),
                        "dest": "%s/%s-%s.out" % (u["folder"], u["direction"], program)})
    return out


def systemd_word(word):
    """One word of an ExecStart= line, read back by systemd as it is: quoted
    when needed, and "%" and "$" doubled so that no specifier or variable
    is expanded in it."""
    word = str(word)
    if re.fullmatch(r"[A-Za-z0-9/._=+:,@-]+", word):
        return word
    escaped = word.replace("\\", "\\\\").replace('"', '\\"').replace("%", "%%").replace("$", "$$")
    return '"%s"' % escaped


class FilterModule(object):
    def filters(self):
        return {
            "pulsemesh_problems": mesh_problems,
            "pulsemesh_rounds": mesh_rounds,
            "pulsemesh_pair_folders": mesh_pair_folders,
            "pulsemesh_addresses": mesh_addresses,
            "pulsemesh_ready": mesh_ready,
            "pulsemesh_skipped": mesh_skipped,
            "pulsemesh_started": mesh_started,
            "pulsemesh_bound": mesh_bound,
            "pulsemesh_unfinished": mesh_unfinished,
            "pulsemesh_outcome": mesh_outcome,
            "pulsemesh_fetches": mesh_fetches,
            "pulsemesh_systemd_word": systemd_word,
            "pulsemesh_served": mesh_served,
            "pulsemesh_plan_text": mesh_plan_text,
            "pulsemesh_host_schedule": mesh_host_schedule,
            "pulsemesh_runner_argv": mesh_runner_argv,
            "pulsemesh_timing": mesh_timing,
            "pulsemesh_served_lost": mesh_served_lost,
            "pulsemesh_served_outcome": mesh_served_outcome,
        }
