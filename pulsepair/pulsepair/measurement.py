"""One measurement: pulsehub started on the server host, its port read,
pulsetap started on the client host, both waited for, both records brought
home whatever happened, the pair judged and pulsereport run on it."""

import argparse
import ipaddress
import itertools
import json
import os
import subprocess
import threading
import time
from typing import Any, Dict, List, Optional, Tuple

from . import hostrun
from .common import (BIND_WAIT_S, INTERRUPTS, LINGER_S, STOP_WAIT_S, Failure, Stopped, encoded,
                     format_number, write_new)
from .remote import Host, Runner, parse_bound, wait_until
from .served import ServedHub, running_address

Summary = Dict[str, Any]


class Plan:
    """What one measurement does."""

    def __init__(self, direction: str, count: int, pause: float, message: str):
        self.direction, self.count, self.pause, self.message = direction, count, pause, message

    @property
    def download(self) -> bool:
        return self.direction == hostrun.DOWNLOAD

    @property
    def datagram_bytes(self) -> int:
        return len(encoded(self.message)) + 3

    def name(self, stamp: str) -> str:
        pause = format_number(self.pause)
        return (f"{'down' if self.download else 'up'}-{self.count}x{self.datagram_bytes}B-"
                f"{pause}ms-{stamp}")

    def log_names(self) -> Tuple[str, str]:
        return hostrun.log_names(self.direction)

    def time_limit(self, options: argparse.Namespace) -> int:
        if options.time_limit is not None:
            return int(options.time_limit)
        return hostrun.time_limit(self.count, self.pause)

    def hub_args(self, options: argparse.Namespace) -> List[str]:
        return hostrun.hub_args(self.direction, self.count, self.pause, self.message,
                                options.port, bind=options.server_bind, family=options.family)

    def tap_args(self, options: argparse.Namespace, port: int, address: str) -> List[str]:
        return hostrun.tap_args(self.direction, self.count, self.pause, self.message, port,
                                address, bind=options.client_bind, family=options.family)


def unique_folder(parent: str, name: str) -> Tuple[str, str]:
    """Makes parent/name (or name-2, name-3 ...) and returns its path and name."""
    os.makedirs(parent, exist_ok=True)
    for n in itertools.count(1):
        candidate = name if n == 1 else f"{name}-{n}"
        path = os.path.join(parent, candidate)
        try:
            os.mkdir(path)
            return path, candidate
        except FileExistsError:
            continue
    raise AssertionError("unreachable")


is_dotted = hostrun.is_dotted


def server_address(bound: str, endian: str, options: argparse.Namespace, server: Host,
                   client: Host) -> Tuple[str, int, str]:
    """The address pulsetap must send to, from what pulsehub bound."""
    try:
        address, port = parse_bound(bound, endian)
    except ValueError:
        raise Failure(f"cannot read the bound address '{bound} {endian}' reported by {server}")
    if options.server_address:
        return options.server_address, port, address
    if address in ("0.0.0.0", "::"):
        family = 4 if address == "0.0.0.0" else 6
        if server.local:
            return ("127.0.0.1" if family == 4 else "::1"), port, address
        if server.address is not None and hostrun.address_family(server.address) == family:
            return server.address, port, address
        raise Failure(f"pulsehub on {server} bound every address ({address}); say which one "
                      f"{client} should send to with --server-address ADDRESS")
    if ipaddress.ip_address(address).is_loopback and server.text != client.text:
        if options.server_bind:
            raise Failure(f"pulsehub on {server} bound {address} as --server-bind asked, a "
                          f"loopback address that {client} cannot reach")
        raise Failure(
            f"pulsehub on {server} bound {address}, a loopback address, because that is what "
            f"the host's name resolves to there; {client} cannot reach it. Give the address "
            f"that faces {client} with --server-bind ADDRESS, or map the host name to it in "
            f"/etc/hosts on {server}")
    return address, port, address


def record_facts(path: str) -> Tuple[bool, bool, bool]:
    """(exists, any payload arrived/sent, complete) of the last record in a log."""
    try:
        with open(path, "rb") as log:
            data = log.read()
    except OSError:
        return False, False, False
    last = max(data.rfind(b"Downloading"), data.rfind(b"Uploading"), 0)
    record = data[last:]
    return True, b"Delay " in record, b"Elapsed Time:" in record


def measure(plan: Plan, server: Host, client: Host, options: argparse.Namespace, parent: str,
            stamp: str) -> Summary:
    """Runs one measurement; returns its summary (a dict) or raises Stopped
    (with the text to print) once both runs have been dealt with."""
    folder, name = unique_folder(parent, plan.name(stamp))
    limit = plan.time_limit(options)
    summary: Summary = {
        "folder": folder, "name": name, "server": server.text, "client": client.text,
        "direction": plan.direction, "count": plan.count, "pause_ms": plan.pause,
        "message_bytes": plan.datagram_bytes - 3, "datagram_bytes": plan.datagram_bytes,
        "time_limit_s": limit, "ok": False, "failure": None}
    changed = threading.Condition()
    runners: List[Runner] = []
    failure = None
    try:
        run_pair(plan, server, client, options, name, limit, changed, runners, summary)
    except Stopped:
        pass
    except Failure as error:
        failure = str(error)
    except Exception as error:  # pulsepair's own fault: the programs still end
        failure = f"pulsepair failed: {type(error).__name__}: {error}"
    # Whatever happened, both programs end and both records come home; no
    # further signal cuts this short.
    problems = bring_home(plan, runners, folder, changed)
    summary["server_status"] = runners[0].status if runners else None
    summary["client_status"] = runners[1].status if len(runners) > 1 else None
    summary["not_home"] = problems
    if failure is None and INTERRUPTS.signo is None:
        failure = judge(plan, runners, folder, limit, summary)
        if failure is None and problems:
            failure = "; ".join(problems)
    if failure is None and INTERRUPTS.signo is None:
        failure = report_on(options, folder, summary)
    if INTERRUPTS.signo is not None:
        summary["failure"] = "stopped"
        write_summary(folder, summary)
        raise Stopped(INTERRUPTS.signo, stopped_text(runners, problems, folder))
    summary["failure"] = failure
    write_summary(folder, summary)
    return summary


def report_on(options: argparse.Namespace, folder: str, summary: Summary) -> Optional[str]:
    """Runs pulsereport into the summary; the failure text, or None."""
    try:
        report = run_report(options, folder)
    except Stopped:
        return None
    except Failure as error:
        return str(error)
    summary["report"] = report
    summary["ok"] = report is not None
    if report is None:
        return f"pulsereport could not read the records in {folder}; see report.txt"
    return None


def bring_home(plan: Plan, runners: List[Runner], folder: str,
               changed: threading.Condition) -> List[str]:
    """Ends both runs (SIGTERM, then SIGKILL for a program that ignores it)
    and fetches both records; returns what could not be done, a sentence
    each."""
    for runner in runners:
        runner.stop()
    wait_until(changed, time.monotonic() + STOP_WAIT_S, lambda: all(r.ended for r in runners),
               interruptible=False)
    problems = []
    stubborn = [r for r in runners if not r.ended]
    for runner in stubborn:
        runner.stop("KILL")
    if stubborn:
        wait_until(changed, time.monotonic() + 5, lambda: all(r.ended for r in runners),
                   interruptible=False)
    for runner in runners:
        if not runner.ended:
            runner.proc.kill()
            problems.append(f"{runner.where()} did not end when stopped; its watchdog ends it "
                            f"at the time limit")
    return problems + fetch_records(plan, runners, folder)


def stopped_text(runners: List[Runner], problems: List[str], folder: str) -> str:
    """What a stop left behind, plainly: both records here, or which not and where."""
    if len(runners) == 2 and not problems:
        return f"stopped: both runs ended and their records kept in {folder}"
    lines = [f"stopped; what came home is in {folder}"]
    for runner in runners:
        if runner.folder is None:
            lines.append(f"{runner.where()} had not started yet")
    if len(runners) < 2:
        lines.append("pulsetap was not started yet" if runners else "nothing was started yet")
    return "\n  ".join(lines + problems)


def start_hub(plan: Plan, server: Host, client: Host, options: argparse.Namespace, name: str,
              limit: int, changed: threading.Condition, runners: List[Runner],
              summary: Summary) -> Tuple[Runner, str, int]:
    """Starts pulsehub and waits for its port; returns it and where to send."""
    start = time.monotonic()
    hub = Runner(server, "server", options.hub, plan.hub_args(options), options, name, limit,
                 changed, runners)
    # ssh's own connection time is not the host's: the script bounds the
    # wait for the port itself, this only bounds a host that never answers.
    wait_until(changed, start + BIND_WAIT_S + 40,
               lambda: "bound" in hub.events or "nobind" in hub.events
               or "status" in hub.events or hub.ended)
    problem = hub.setup_failure()
    if problem:
        raise Failure(problem)
    if "bound" not in hub.events:
        if "status" in hub.events or hub.ended:
            raise Failure(hub_ended_early(hub, options))
        raise Failure(f"pulsehub on {server} bound no UDP port within {BIND_WAIT_S} s:\n"
                      + hub.printed())
    bound, _, endian = hub.events["bound"].partition(" ")
    address, port, bound_address = server_address(bound, endian, options, server, client)
    summary.update(server_address=address, server_port=port, server_bound=bound_address)
    return hub, address, port


def run_pair(plan: Plan, server: Host, client: Host, options: argparse.Namespace, name: str,
             limit: int, changed: threading.Condition, runners: List[Runner],
             summary: Summary) -> None:
    """Starts pulsehub, waits for its port, starts pulsetap, waits for both."""
    start = time.monotonic()
    served = options.server_running is not None
    if served:
        hub: Runner = ServedHub(server, plan.direction, options, changed, runners)
        address, port = running_address(options, server), options.server_running
        summary.update(server_address=address, server_port=port, server_running=True)
    else:
        hub, address, port = start_hub(plan, server, client, options, name, limit, changed,
                                       runners, summary)
    tap = Runner(client, "client", options.tap, plan.tap_args(options, port, address), options,
                 name, limit, changed, runners)
    if served:
        # The running server neither ends nor can be waited for: the client
        # alone says when the measurement is over.
        wait_until(changed, start + limit, lambda: tap.ended)
        problem = tap.setup_failure()
        if problem:
            raise Failure(problem)
        return

    sender, receiver = (hub, tap) if plan.download else (tap, hub)
    deadline = start + limit

    def failed() -> bool:
        return any(r.ended and r.status != 0 for r in runners)
    # The receiver of a download ends at the first end marker while the
    # server still sends the rest of the burst: both are waited for.
    wait_until(changed, deadline,
               lambda: (hub.ended and tap.ended) or failed()
               or (sender.ended and not receiver.ended))
    problem = tap.setup_failure()
    if problem:
        raise Failure(problem)
    if (hub.ended and tap.ended) or failed():
        return
    if sender.ended:
        # The sender is done; the end markers should follow at once.
        wait_until(changed, min(deadline, time.monotonic() + LINGER_S), lambda: receiver.ended)
        if not receiver.ended:
            summary["linger"] = True
    summary["stopped_after_s"] = round(time.monotonic() - start, 1)


def hub_ended_early(hub: Runner, options: argparse.Namespace) -> str:
    reason = hostrun.bind_failure(str(hub.host), hub.stdout.decode(errors="replace"),
                                  options.port)
    if reason:
        return reason + ":\n" + hub.printed()
    return f"pulsehub on {hub.host} ended with status {hub.status} at once:\n" + hub.printed()


def judge(plan: Plan, runners: List[Runner], folder: str, limit: int,
          summary: Summary) -> Optional[str]:
    """The failure text of a finished pair of runs, or None if it went well."""
    hub, tap = runners
    sender, receiver = (hub, tap) if plan.download else (tap, hub)
    # A sender or receiver that failed by itself speaks first.
    for runner in (sender, receiver):
        if runner.ended and runner.status not in (None, 0) and (runner.status or 0) < 128:
            return (hostrun.failed_with(runner.program_name, str(runner.host), runner.status)
                    + ":\n" + runner.printed())
    if all(r.status == 0 for r in runners):
        return None
    for runner in runners:
        if runner.ended and runner.status is None:
            return (f"the connection to {runner.host} ended (status {runner.exit_code}) before "
                    f"{runner.program_name} did:\n" + runner.printed())
    # One at least was stopped: at the time limit, or the stream ran out
    # without its end markers.
    receiving_log = plan.log_names()[1 if plan.download else 0]
    stream = hostrun.with_port(str(summary.get("server_address")), summary.get("server_port"))
    where = (f"{receiver.where()} from {stream}" if plan.download
             else f"{receiver.where()} at {stream}")
    exists, arrived, _ = record_facts(os.path.join(folder, receiving_log))
    if summary.get("linger"):
        lead = hostrun.no_end_marker(sender.where(), receiver.where(), LINGER_S)
    else:
        lead = hostrun.over_time(limit)
    if not arrived:
        text = f"{lead}: no datagram arrived at {where}"
        if plan.download:
            text += "; the start request or the stream was lost on the way"
    else:
        text = f"{lead}: the stream reached {where} but was cut short or its end markers were lost"
    return (text + "\n" + "\n".join(f"{r.where()} (status {r.status}):\n{r.printed()}"
                                     for r in runners))


def fetch_records(plan: Plan, runners: List[Runner], folder: str) -> List[str]:
    server_log, client_log = plan.log_names()
    problems = []
    for runner, log in zip(runners, (server_log, client_log)):
        if runner.folder is None:
            continue
        try:
            problem = runner.fetch(log, folder)
            runner.save_output(folder)
        except OSError as error:
            problem = (f"{runner.program_name}'s record {log} could not be written into {folder} "
                       f"({error.strerror}); it is on {runner.host} in {runner.folder}")
        if problem:
            problems.append(problem)
    return problems


def run_polled(argv: List[str], timeout: float) -> "subprocess.CompletedProcess[bytes]":
    """Runs a local program to its end, as subprocess.run does, but stops it
    at Ctrl-C or SIGTERM (raising Stopped) and after timeout seconds."""
    deadline = time.monotonic() + timeout
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL) as proc:
        while True:
            try:
                out, err = proc.communicate(timeout=0.25)
                return subprocess.CompletedProcess(argv, proc.returncode, out, err)
            except subprocess.TimeoutExpired:
                if INTERRUPTS.signo is not None or time.monotonic() > deadline:
                    proc.kill()
                    proc.communicate()
                    INTERRUPTS.check()
                    raise


def run_report(options: argparse.Namespace, folder: str) -> Optional[Dict[str, Any]]:
    """Runs pulsereport on the folder: report.txt, report.svg, report.json."""
    try:
        text = run_polled([options.report, "--dir", folder, "--svg",
                           os.path.join(folder, "report.svg")], 120)
        write_new(os.path.join(folder, "report.txt"), text.stdout + text.stderr)
        as_json = run_polled([options.report, "--json", "--dir", folder], 120)
    except OSError as error:
        raise Failure(f"cannot run {options.report}: {error.strerror}; the records are in {folder}")
    except subprocess.TimeoutExpired:
        raise Failure(f"{options.report} gave no report within 120 s; the records are in {folder}")
    try:
        write_new(os.path.join(folder, "report.json"), as_json.stdout)
    except OSError as error:
        raise Failure(f"cannot write report.json into {folder}: {error.strerror}")
    if text.returncode != 0 or as_json.returncode != 0:
        return None
    try:
        report = json.loads(as_json.stdout)["measurements"][0]
    except (ValueError, KeyError, IndexError, TypeError):
        return None
    return report if isinstance(report, dict) else None


def write_summary(folder: str, summary: Summary) -> None:
    write_new(os.path.join(folder, "pulsepair.json"),
              (json.dumps(summary, indent=2) + "\n").encode())
