# A served mesh run as each host keeps it, with no controller in between:
# the host starts its servers, then runs its part of every round in the
# round's slot of a common clock, and at the end leaves one bundle (its
# outcomes and the records it holds) for the controller to take home.
# Ansible's own work per task costs seconds; here a round costs its stream.
#
# This text is run after pulsepair's hostrun module as "python3 -c" (the
# host needs nothing installed but Python 3), so it uses hostrun's names
# (take_served_record, write_new) as its own. Its input is JSON on the
# standard input; every path in it is relative to the login's home folder.

import base64
import contextlib
import io
import ipaddress
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

# A job ends this much before its slot does, so that the host is free when
# the next round begins.
SLOT_MARGIN_S = 0.2
# How long stopped servers get to close their records before they are killed.
STOP_WAIT_S = 5.0
# The served pulsehub's first line on its standard error: bound, or why not.
BOUND = re.compile(r"(?m)^pulsehub: (.*)$")
# How often a host asks the partners it waits for how far they are: the
# barrier's own delay is about half of it.
ASK_EVERY_S = 0.05
# A server takes its record in steps of this much, so that a client that
# said it takes no part frees it at once instead of at its slot's end.
TAKE_STEP_S = 0.5
# A question is padded to this size and every answer is shorter, so that
# a forged source address gets no more back than was sent.
QUESTION_BYTES = 64
# A host that has told a waiting partner what it needed still answers this
# long, for the partner whose answer was lost on the way and who asks again.
TOLD_S = 1.0
# The progress said for a host that takes no part: past every round.
OUT = 10 ** 9


# --- the rounds' barrier --------------------------------------------------
# A round ends for a pair as soon as its jobs have, not at its slot's end:
# each host says, when asked, the last round whose job it has finished
# (-1: its servers are listening, none yet), or that it takes no part
# ("out"), and a client starts its pulsetap once the hosts that it waits
# for (the plan's "after": its server's previous round, and, one at a
# time, the round before) have got that far. The slots of the common clock
# stay the bound: every job still ends by its slot's end, so whatever a
# host could not learn (a lost partner, a port closed between them), it
# may start its job at the slot's beginning as before, and a lost partner
# costs at most that slot.

def _address_key(text):
    """One text per address, however the inventory wrote it."""
    try:
        return ipaddress.ip_address(str(text).split("%", 1)[0]).compressed
    except ValueError:
        return str(text)


class Exchange(object):
    """The host's side of the barrier: a UDP socket on the exchange port
    that answers the mesh's hosts (and no one else) with this host's
    progress, and keeps what they answered. The answering runs in a thread
    of its own, since the main one is busy with the round's job."""

    def __init__(self, settings):
        self.token = str(settings["token"]).encode("ascii")
        self.peers = dict((host, (_address_key(address), int(settings["port"])))
                          for host, address in settings["peers"].items())
        self.by_address = dict((address, host) for host, (address, _) in self.peers.items())
        self.progress = -2  # not ready: its servers are not listening yet
        self.out = False
        self.seen = {}  # type: dict
        # (host, round it waits to start) -> (when first told, progress told)
        self.told = {}  # type: dict
        self.stop = False
        family = socket.AF_INET6 if int(settings.get("family", 4)) == 6 else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        try:
            self.sock.bind((str(settings["bind"]), int(settings["port"])))
        except OSError:
            self.sock.close()
            raise
        self.sock.settimeout(0.2)
        self.thread = threading.Thread(target=self._answer, daemon=True)
        self.thread.start()

    def _state(self):
        return b"out" if self.out else str(self.progress).encode("ascii")

    def _answer(self):
        while not self.stop:
            try:
                data, source = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            host = self.by_address.get(_address_key(source[0]))
            words = data.split()
            if host is None or len(words) < 2 or words[1] != self.token:
                continue
            if words[0] == b"pulsemesh?":
                try:
                    self.sock.sendto(b"pulsemesh " + self.token + b" " + self._state(), source)
                except OSError:
                    continue
                if len(words) >= 3 and re.fullmatch(rb"-?[0-9]{1,9}", words[2]):
                    key, now = (host, int(words[2])), (OUT if self.out else self.progress)
                    if self.told.get(key, (0, None))[1] != now:
                        self.told[key] = (time.time(), now)
            elif words[0] == b"pulsemesh" and len(words) == 3:
                said = words[2].decode("ascii", "replace")
                if said == "out":
                    self.seen[host] = "out"
                elif re.fullmatch(r"-?[0-9]{1,9}", said) and self.seen.get(host) != "out":
                    self.seen[host] = max(int(said), self.seen.get(host, -2))

    def ask(self, hosts, index):
        """Asks `hosts` how far they are, saying that this host waits to
        begin round `index`."""
        question = (b"pulsemesh? %s %d " % (self.token, index)).ljust(QUESTION_BYTES, b".")
        for host in hosts:
            if host in self.peers:
                try:
                    self.sock.sendto(question, self.peers[host])
                except OSError:
                    pass  # unreachable for now: the slot is the bound

    def passed(self, host, index):
        """Whether `host` has finished its job of round `index` (or takes no part)."""
        seen = self.seen.get(host, -2)
        return seen == "out" or seen >= index

    def is_out(self, host):
        return self.seen.get(host) == "out"

    def has_told(self, host, index, needed, now):
        """Whether `host`, waiting to begin round `index`, was told progress
        `needed` or more at least TOLD_S ago, or has since asked about a
        later round (so it has begun that one)."""
        for (asker, waits), (when, progress) in list(self.told.items()):
            if asker == host and (waits > index or (waits == index and progress >= needed
                                                    and now - when >= TOLD_S)):
                return True
        return False

    def close(self):
        self.stop = True
        self.thread.join(1.0)
        self.sock.close()


def _wait_after(exchange, after, partner, until, index):
    """Before round `index`: waits until every (host, round) in `after` is
    passed, or the partner takes no part, or `until` (seconds since the
    epoch): returns "ready", "out" or "slot"."""
    while True:
        if exchange.is_out(partner):
            return "out"
        pending = [(host, index) for host, index in after if not exchange.passed(host, index)]
        if not pending:
            return "ready"
        if time.time() >= until:
            return "slot"
        exchange.ask(sorted(set(host for host, _ in pending)), index)
        time.sleep(ASK_EVERY_S)


def _linger(exchange, dependents, until):
    """After this host's last round: answers on until every host that
    waits for it (dependents: [host, its round, the progress it needs from
    this host, that round's slot begin]) has been told what it needs, is
    past that round, or that round's slot has begun (from then on it goes
    by the clock, not by this host), or `until`. A partner that has ended
    its own run answers no more, so being told is what counts."""
    while True:
        now = time.time()
        pending = [(host, index) for host, index, needed, begin in dependents
                   if now < float(begin) and not exchange.passed(host, index)
                   and not exchange.has_told(host, index, int(needed), now)]
        if not pending or now >= until:
            return
        exchange.ask(sorted(set(host for host, _ in pending)), -1)
        time.sleep(ASK_EVERY_S)


def _wait_bound(folder, until):
    """What a server printed first ("bound UDP ..." or its failure), or
    None when it printed nothing by `until` (a monotonic time)."""
    while True:
        try:
            with open(os.path.join(folder, "pulsehub.out"), encoding="utf-8", errors="replace") as out:
                found = BOUND.search(out.read())
        except FileNotFoundError:
            found = None
        if found:
            return found.group(1)
        if time.monotonic() >= until:
            return None
        time.sleep(0.05)


def _start_servers(servers, bind_wait):
    """Starts this host's servers; returns them and why the host cannot
    serve (empty when every server bound its port)."""
    started, problems = [], []
    for server in servers:
        started.append(subprocess.Popen(server["argv"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    until = time.monotonic() + bind_wait
    for server in servers:
        said = _wait_bound(server["folder"], until)
        if said is None:
            problems.append("%s did not bind its port within %s s" % (server["key"], bind_wait))
        elif not said.startswith("bound UDP"):
            problems.append(said)
    reason = ("its served pulsehub did not bind its port: " + " / ".join(problems)) if problems else ""
    return started, reason


def _stop(processes):
    """SIGTERM between runs ends a served pulsehub with every record complete."""
    for process in processes:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
    until = time.monotonic() + STOP_WAIT_S
    for process in processes:
        try:
            process.wait(max(0.0, until - time.monotonic()))
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _run_client(job, seconds):
    """This host's pulsetap, ended when its slot is over (status 124, as
    timeout(1) gives)."""
    process = subprocess.Popen(job["argv"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        return process.wait(max(0.0, seconds)), ""
    except subprocess.TimeoutExpired:
        # The pid is timeout(1)'s, which passes the signal on to pulsetap.
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        return 124, ""


def _run_server(job, seconds, exchange=None, index=-1):
    """The record this host's served pulsehub completes for the round's
    client; taken in steps, so that a client that takes no part (its
    exchange says "out") ends the wait at once (status None)."""
    until = time.monotonic() + max(0.0, seconds)
    try:
        while True:
            step = max(0.0, min(TAKE_STEP_S, until - time.monotonic())) if exchange else max(0.0, seconds)
            with contextlib.redirect_stdout(io.StringIO()):
                status = take_served_record(job["served"], job["log"], job["pair"],  # noqa: F821
                                            job["direction"], step)
            if status == 0:
                return 0, ""
            if exchange is not None and exchange.is_out(job["partner"]):
                return None, "%s takes no part in the run" % job["partner"]
            if time.monotonic() >= until:
                return status, "pulsehub completed no record in %s within %s s" % (
                    job["log"], round(max(0.0, seconds), 1))
            if exchange is not None:
                exchange.ask([job["partner"]], index)
    except OSError as error:
        return 3, "taking the record failed: %s" % error
    finally:
        os.chdir(os.path.expanduser("~"))


def _open_exchange(schedule):
    """The host's exchange, or None and why there is none (the host then
    keeps the slots of the clock alone, as its partners do with it)."""
    settings = schedule.get("exchange")
    if not settings:
        return None, ""
    try:
        return Exchange(settings), ""
    except (OSError, ValueError, KeyError) as error:
        return None, "its rounds' exchange on UDP port %s could not open: %s" % (
            settings.get("port"), error)


def _run_round(slot, exchange):
    """This host's job of one round: (status, what it said, when it
    began, or None when it did not run)."""
    job = slot["job"]
    begin, end = float(slot["begin"]), float(slot["end"]) - SLOT_MARGIN_S
    if exchange is None:
        wait = begin - time.time()
        if wait > 0:
            time.sleep(wait)
    elif job["role"] == "client":
        # A client waits for its server (and, one at a time, the round
        # before) to be done; past its slot's beginning it goes by the clock.
        got = _wait_after(exchange, [tuple(a) for a in job.get("after", [])], job["partner"], begin,
                          int(slot.get("index", -1)))
        if got == "out":
            return None, "%s takes no part in the run" % job["partner"], None
    # A server with the exchange waits for no one: it takes what comes.
    if time.time() >= end:
        return None, ("the round's slot had passed when this host came to it "
                      "(is its clock in step with the controller's?)"), None
    began = time.time()
    if job["role"] == "client":
        status, out = _run_client(job, end - began)
    else:
        status, out = _run_server(job, end - began, exchange, int(slot.get("index", -1)))
    return status, out, began


def run(schedule):
    """Every round of this host, each as soon as the barrier lets it and
    never beyond its slot of the common clock; returns the outcome:
    {lost, done: {key/role: {rc, out}}, rounds: [[began, ended]], started,
    exchange: why the barrier was not there, or empty}."""
    started = time.time()
    os.chdir(os.path.expanduser("~"))
    exchange, no_exchange = _open_exchange(schedule)
    servers, lost = [], ""
    done, timings = {}, []
    try:
        servers, lost = _start_servers(schedule["servers"], float(schedule["bind_wait"]))
        if exchange is not None:
            exchange.out, exchange.progress = bool(lost), -1
        for slot in schedule["rounds"]:
            job = slot.get("job")
            if not job:
                continue
            if lost:
                continue  # the controller notes this host's pairs with its reason
            status, out, began = _run_round(slot, exchange)
            done[job["key"] + "/" + job["role"]] = {"rc": status, "out": out[-400:]}
            if began is not None:
                timings.append([round(began, 3), round(time.time(), 3)])
            if exchange is not None:
                exchange.progress = int(slot.get("index", -1))
        if exchange is not None:
            _linger(exchange, schedule.get("dependents", []),
                    max([float(s["end"]) for s in schedule["rounds"]] or [0.0]))
    finally:
        _stop(servers)
        if exchange is not None:
            exchange.close()
    return {"lost": lost, "done": done, "rounds": timings, "started": round(started, 3),
            "exchange": no_exchange}


def _read(path):
    try:
        with open(path, "rb") as data:
            return base64.b64encode(data.read()).decode("ascii")
    except OSError:
        return None


def bundle(schedule, outcome):
    """The outcome and every file this host holds for the controller, by
    the names that the schedule gave them."""
    files = {}
    for name, path in schedule["files"].items():
        content = _read(path)
        if content is not None:
            files[name] = content
    return dict(outcome, files=files)


def main():
    """The whole run on this host; its bundle on the standard output, then
    (unless kept) the run's folder gone from the host."""
    schedule = json.loads(sys.stdin.read())
    try:
        outcome = run(schedule)
    except Exception as error:  # the bundle must come, with the reason
        outcome = {"lost": "the mesh runner failed on this host: %s: %s" % (type(error).__name__, error),
                   "done": {}, "rounds": []}
    os.chdir(os.path.expanduser("~"))
    sys.stdout.write(json.dumps(bundle(schedule, outcome)))
    sys.stdout.flush()
    if schedule.get("remove"):
        shutil.rmtree(schedule["remove"], ignore_errors=True)
    return 0


def home(units, bundles, lost):
    """On the controller: each host's bundle (its waiting task's output, or
    why there is none in `lost`) into the pair folders, taking only the
    files the plan names for that host, each written new. Returns what the
    outcome needs: {done: host -> {key/role -> {rc, out}}, lost: host ->
    reason, rounds: host -> {started, rounds: [[began, ended]]}}."""
    done, lost, rounds = {}, dict(lost), {}
    taken = {}
    for host, text in bundles.items():
        if host in lost:
            continue
        try:
            got = json.loads(text)
            # A host's words reach a note of one line: no control character.
            done[host] = dict((str(k), {"rc": v.get("rc") if isinstance(v.get("rc"), int) else None,
                                        "out": re.sub(r"[\x00-\x1f\x7f-\x9f]+", " ",
                                                      str(v.get("out", "")))[-400:]})
                              for k, v in got["done"].items())
            rounds[host] = {"started": got.get("started"), "rounds": got.get("rounds", []),
                            "exchange": re.sub(r"[\x00-\x1f\x7f-\x9f]+", " ", str(got.get("exchange") or ""))[:400]}
            taken[host] = got.get("files", {})
            if got.get("lost"):
                lost[host] = str(got["lost"])
        except (ValueError, KeyError, AttributeError, TypeError) as error:
            lost[host] = "its mesh runner's outcome cannot be read: %s" % error
    for unit in units:
        for role, name, dest in unit_files(unit):
            content = taken.get(unit[role], {}).get(name)
            if content is None:
                continue
            try:
                write_new(os.path.join(unit["folder"], dest), base64.b64decode(content, validate=True))  # noqa: F821
            except (ValueError, OSError) as error:
                print("%s from %s: %s" % (name, unit[role], error), file=sys.stderr)
    return {"done": done, "lost": lost, "rounds": rounds}


def unit_files(unit):
    """What of a measurement comes home: (role, name in the bundle, name
    in the pair folder); the bundle's name is the file's path in the run."""
    base = "%s__%s/%s/" % (unit["server"], unit["client"], unit["direction"])
    return [("client", base + unit["client_log"], unit["client_log"]),
            ("client", base + "pulsetap.out", unit["direction"] + "-pulsetap.out"),
            ("server", base + unit["server_log"], unit["server_log"])]


HOME_MAIN = """
given = json.loads(sys.stdin.read())
print(json.dumps(home(given["units"], given["bundles"], given["lost"])))
"""


RUN_MAIN = """
sys.exit(main())
"""
