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
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

# A job ends this much before its slot does, so that the host is free when
# the next round begins.
SLOT_MARGIN_S = 0.2
# How long stopped servers get to close their records before they are killed.
STOP_WAIT_S = 5.0
# The served pulsehub's first line on its standard error: bound, or why not.
BOUND = re.compile(r"(?m)^pulsehub: (.*)$")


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


def _run_server(job, seconds):
    """The record this host's served pulsehub completes for the round's client."""
    said = io.StringIO()
    try:
        with contextlib.redirect_stdout(said):
            status = take_served_record(job["served"], job["log"], job["pair"],  # noqa: F821
                                        job["direction"], max(0.0, seconds))
    except OSError as error:
        return 3, "taking the record failed: %s" % error
    finally:
        os.chdir(os.path.expanduser("~"))
    return status, said.getvalue().strip()


def run(schedule):
    """Every round of this host, in the slots of the common clock; returns
    the outcome: {lost, done: {key/role: {rc, out}}, rounds: [[began, ended]]}."""
    started = time.time()
    os.chdir(os.path.expanduser("~"))
    servers, lost = _start_servers(schedule["servers"], float(schedule["bind_wait"]))
    done, timings = {}, []
    try:
        for slot in schedule["rounds"]:
            job = slot.get("job")
            if not job:
                continue
            begin, end = float(slot["begin"]), float(slot["end"]) - SLOT_MARGIN_S
            name = job["key"] + "/" + job["role"]
            if lost:
                continue  # the controller notes this host's pairs with its reason
            wait = begin - time.time()
            if wait > 0:
                time.sleep(wait)
            elif time.time() >= end:
                done[name] = {"rc": None, "out": "the round's slot had passed when this host came to it "
                                                 "(is its clock in step with the controller's?)"}
                continue
            began = time.time()
            if job["role"] == "client":
                status, out = _run_client(job, end - began)
            else:
                status, out = _run_server(job, end - began)
            done[name] = {"rc": status, "out": out[-400:]}
            timings.append([round(began, 3), round(time.time(), 3)])
    finally:
        _stop(servers)
    return {"lost": lost, "done": done, "rounds": timings, "started": round(started, 3)}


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
            rounds[host] = {"started": got.get("started"), "rounds": got.get("rounds", [])}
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
