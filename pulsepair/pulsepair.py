#!@PULSE_PYTHON@
# pulsepair: one measurement between two hosts from one command. It starts
# pulsehub on the server host and pulsetap on the client host over SSH (or
# here, for a host named "local"), brings both records home into one folder
# and runs pulsereport on them. The programs and their protocol are used as
# they are; everything pulsepair needs on a host is a POSIX shell, and on the
# server host Linux's /proc to see which UDP port pulsehub bound.
#
# Nothing a user types reaches a shell unquoted: each host string is checked
# against a strict pattern, and every value that goes into a remote script is
# quoted for sh with shlex.quote. The script itself goes to the host on
# standard input of "sh -s", so the login shell parses only that constant.

import argparse
import datetime
import html
import ipaddress
import itertools
import json
import math
import os
import re
import shlex
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

VERSION = "@PROJECT_VERSION@"
PROG = "pulsepair"
MARK = "@pulsepair"

# The receiving side reads datagrams into 4096 bytes; a payload is the
# message, CR LF and a NUL.
MAX_MESSAGE = 4096 - 3
BIND_WAIT_S = 20        # pulsehub's port must appear within this, on the host
LINGER_S = 10           # the receiver's grace after the sender has ended
STOP_WAIT_S = 15        # how long a stopped run may take to end and report
SSH_WAIT_S = 30         # a fetch or stop over SSH

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2

HOST_RE = re.compile(r"^(?:[A-Za-z0-9_][A-Za-z0-9._-]*@)?[A-Za-z0-9_][A-Za-z0-9._-]*$")


class Failure(Exception):
    """A measurement that could not be made; the text says what and why."""


class Stopped(Exception):
    """Ctrl-C or SIGTERM reached pulsepair; signo is the signal."""

    def __init__(self, signo):
        super().__init__(signo)
        self.signo = signo


def say(text):
    print(f"{PROG}: {text}", file=sys.stderr, flush=True)


# --- hosts and the way commands reach them ---------------------------------

class Host:
    """One end of the measurement: "local" or [user@]host reached by ssh."""

    def __init__(self, text, options):
        if not HOST_RE.match(text):
            raise ValueError(text)
        self.text = text
        self.local = text == "local"
        self.options = options

    def command(self, remote_command):
        """argv that runs remote_command (a fixed text) on this host."""
        if self.local:
            return ["sh", "-c", remote_command]
        ssh = ["ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10"]
        if self.options.ssh_config:
            ssh += ["-F", self.options.ssh_config]
        for option in self.options.ssh_option:
            ssh += ["-o", option]
        return ssh + ["--", self.text, remote_command]

    def run_script(self, script, timeout):
        """Runs a short script; returns (status, stdout bytes, stderr text)."""
        try:
            done = subprocess.run(self.command("sh -s"), input=script.encode(),
                                  capture_output=True, timeout=timeout,
                                  cwd=home_folder() if self.local else None,
                                  start_new_session=True)
        except subprocess.TimeoutExpired:
            return None, b"", f"no answer within {timeout} s"
        except OSError as error:
            return None, b"", f"{error.filename}: {error.strerror}"
        return done.returncode, done.stdout, done.stderr.decode(errors="replace")

    def __str__(self):
        return self.text


def home_folder():
    return os.path.expanduser("~")


def q(value):
    return shlex.quote(str(value))


# The run script: makes the fresh folder, starts the program in it, reports
# its pid, (on the server) the address and port it bound, and its status.
# A watchdog ends the program with SIGTERM after the time limit even when
# the controlling pulsepair has gone.
RUN_SCRIPT = r'''
exec </dev/null
mark=@pulsepair
case $program in
/*) ;;
*/*) program=$(pwd -P)/$program ;;
esac
if ! command -v "$program" >/dev/null 2>&1; then
  echo "$mark missing" >&2
  exit 0
fi
if ! mkdir -p -- "$base/$name" || ! mkdir -- "$base/$name/$role" || ! cd -- "$base/$name/$role"; then
  echo "$mark nofolder" >&2
  exit 0
fi
echo "$mark folder $(pwd -P)" >&2
if [ "$want_bound" = 1 ] && [ ! -r /proc/net/udp ]; then
  echo "$mark noproc" >&2
  exit 0
fi
"$program" "$@" &
pid=$!
echo "$mark pid $pid" >&2
( trap 'kill $s 2>/dev/null; exit 0' TERM
  sleep "$limit" & s=$!
  wait $s && kill -TERM $pid 2>/dev/null ) >/dev/null 2>&1 &
watch=$!
if [ "$want_bound" = 1 ]; then
  endian=$(printf '\001\000\000\000' | od -An -tu4 | tr -d ' \n')
  i=0
  while :; do
    found=
    for ino in $(ls -l "/proc/$pid/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\].*/\1/p'); do
      found=$(awk -v ino="$ino" '$10 == ino { print $2; exit }' /proc/net/udp)
      [ -n "$found" ] && break
    done
    if [ -n "$found" ]; then echo "$mark bound $found $endian" >&2; break; fi
    kill -0 $pid 2>/dev/null || break
    i=$((i + 1))
    if [ $i -ge $((bind_wait * 20)) ]; then echo "$mark nobind" >&2; break; fi
    sleep 0.05 2>/dev/null || sleep 1
  done
fi
wait $pid
status=$?
kill -TERM $watch 2>/dev/null
echo "$mark status $status" >&2
'''

# Ends the program only while it still runs in its own folder, so a pid
# that the system has since given to another process is left alone.
STOP_SCRIPT = r'''
if [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$folder" ]; then
  kill -TERM "$pid" 2>/dev/null
fi
exit 0
'''

FETCH_SCRIPT = r'''
cd -- "$folder" 2>/dev/null || exit 4
[ -f "$file" ] || exit 3
exec cat -- "$file"
'''


def assignments(**values):
    return "".join(f"{key}={q(value)}\n" for key, value in values.items())


class Runner:
    """One program running on one host, watched through its ssh (or sh)."""

    def __init__(self, host, role, program, args, options, name, limit, changed):
        self.host, self.role, self.program_name = host, role, os.path.basename(program)
        if host.local and "/" in program:
            # Here a relative path means the current folder, not the home
            # folder that the script starts in.
            program = os.path.abspath(program)
        self.program = program
        self.base = options.remote_dir
        self.changed = changed          # a Condition shared by both runners
        self.stdout = bytearray()
        self.stderr_lines = []          # the program's (and ssh's) own lines
        self.events = {}
        self.ended = False
        self.exit_code = None           # of ssh (or sh)
        script = assignments(program=program, base=options.remote_dir, name=name, role=role,
                             limit=limit + 60, bind_wait=BIND_WAIT_S,
                             want_bound=1 if role == "server" else 0)
        script += "set -- " + " ".join(q(arg) for arg in args) + "\n" + RUN_SCRIPT
        try:
            self.proc = subprocess.Popen(host.command("sh -s"), stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         cwd=home_folder() if host.local else None,
                                         start_new_session=True)
        except OSError as error:
            raise Failure(f"cannot start {error.filename}: {error.strerror}")
        try:
            self.proc.stdin.write(script.encode())
            self.proc.stdin.close()
        except OSError:
            pass  # ssh ended at once; its status and message tell why
        self.readers = [threading.Thread(target=self._read_stdout, daemon=True),
                        threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self.readers:
            reader.start()
        threading.Thread(target=self._reap, daemon=True).start()

    def _read_stdout(self):
        for chunk in iter(lambda: self.proc.stdout.read1(65536), b""):
            self.stdout += chunk

    def _read_stderr(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            with self.changed:
                if line.startswith(MARK + " "):
                    word, _, rest = line[len(MARK) + 1:].partition(" ")
                    self.events[word] = rest
                else:
                    self.stderr_lines.append(line)
                self.changed.notify_all()

    def _reap(self):
        code = self.proc.wait()
        for reader in self.readers:
            reader.join()
        with self.changed:
            self.exit_code = code
            self.ended = True
            self.changed.notify_all()

    @property
    def status(self):
        """The program's exit status, or None when it is not known."""
        value = self.events.get("status")
        return int(value) if value is not None and value.isdigit() else None

    @property
    def folder(self):
        return self.events.get("folder")

    def where(self):
        return f"{self.program_name} on {self.host}"

    def printed(self):
        """What the program (and ssh) printed, indented for a message."""
        text = self.stdout.decode(errors="replace")
        lines = text.splitlines() + self.stderr_lines
        if not lines:
            return f"  ({self.program_name} printed nothing)"
        return "\n".join(f"  | {line}" for line in lines)

    def setup_failure(self):
        """The reason this run never started its program, or None."""
        if "missing" in self.events:
            return (f"{self.program} is not found on {self.host}: install it there, or name it "
                    f"with --{'hub' if self.role == 'server' else 'tap'} PATH")
        if "nofolder" in self.events:
            return (f"cannot make a fresh folder under {self.base} on {self.host}:\n"
                    + self.printed())
        if "noproc" in self.events:
            return (f"{self.host} has no /proc/net/udp, so pulsepair cannot see which port "
                    f"pulsehub bound there (the server host must run Linux)")
        if self.ended and "folder" not in self.events:
            if self.exit_code == 255 and not self.host.local:
                return f"ssh to {self.host} failed:\n" + self.printed()
            return (f"the commands on {self.host} ended with status {self.exit_code} before "
                    f"starting {self.program_name}:\n" + self.printed())
        return None

    def stop(self):
        """Asks the program to end (SIGTERM), keeping its record."""
        pid, folder = self.events.get("pid"), self.folder
        if pid is None or folder is None or "status" in self.events:
            return
        self.host.run_script(assignments(pid=pid, folder=folder) + STOP_SCRIPT, SSH_WAIT_S)

    def fetch(self, file_name, into):
        """Copies file_name from the run's folder; returns an error text or None."""
        if self.folder is None:
            return f"{self.program_name} never started on {self.host}"
        status, data, errors = self.host.run_script(
            assignments(folder=self.folder, file=file_name) + FETCH_SCRIPT, SSH_WAIT_S)
        if status == 3:
            return f"{self.program_name} left no {file_name} on {self.host}"
        if status != 0:
            return f"cannot fetch {file_name} from {self.host}: {errors.strip() or status}"
        with open(os.path.join(into, file_name), "wb") as out:
            out.write(data)
        return None

    def save_output(self, into):
        with open(os.path.join(into, f"{self.program_name}.out"), "wb") as out:
            out.write(bytes(self.stdout))
        if self.stderr_lines:
            with open(os.path.join(into, f"{self.program_name}.err"), "w") as out:
                out.write("".join(line + "\n" for line in self.stderr_lines))


def wait_until(changed, deadline, condition):
    """Waits on `changed` until condition() holds or the deadline passes."""
    with changed:
        while not condition():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            changed.wait(min(left, 0.25))
    return True


# --- one measurement ---------------------------------------------------------

class Plan:
    """What one measurement does."""

    def __init__(self, direction, count, pause, message):
        self.direction, self.count, self.pause, self.message = direction, count, pause, message

    @property
    def download(self):
        return self.direction == "download"

    @property
    def datagram_bytes(self):
        return len(self.message.encode()) + 3

    def name(self, stamp):
        pause = format_number(self.pause)
        return (f"{'down' if self.download else 'up'}-{self.count}x{self.datagram_bytes}B-"
                f"{pause}ms-{stamp}")

    def log_names(self):
        suffix = "down" if self.download else "up"
        return f"serverlog{suffix}.txt", f"clientlog{suffix}.txt"

    def time_limit(self, options):
        if options.time_limit is not None:
            return options.time_limit
        # Generous: twice the paced sending time, a little per datagram for
        # pause 0, the end-marker burst and the SSH start-ups.
        return math.ceil(30 + self.count * (2 * self.pause + 0.1) / 1000)


def format_number(value):
    return f"{value:g}"


def unique_folder(parent, name):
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


def server_address(bound, endian, options, server, client):
    """The address pulsetap must send to, from what pulsehub bound."""
    hex_address, _, hex_port = bound.partition(":")
    try:
        number, port = int(hex_address, 16), int(hex_port, 16)
    except ValueError:
        raise Failure(f"cannot read the bound address '{bound}' reported by {server}")
    address = socket.inet_ntoa(struct.pack("<I" if endian == "1" else ">I", number))
    if options.server_address:
        return options.server_address, port, address
    if address == "0.0.0.0":
        if server.local:
            return "127.0.0.1", port, address
        host = server.text.rpartition("@")[2]
        if is_dotted(host):
            return host, port, address
        raise Failure(f"pulsehub on {server} bound every address (0.0.0.0); say which one "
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


def is_dotted(text):
    parts = text.split(".")
    return len(parts) == 4 and all(p.isdigit() and len(p) <= 3 and int(p) <= 255 for p in parts)


def record_facts(path):
    """(exists, any payload arrived/sent, complete) of the last record in a log."""
    try:
        with open(path, "rb") as log:
            data = log.read()
    except OSError:
        return False, False, False
    last = max(data.rfind(b"Downloading"), data.rfind(b"Uploading"), 0)
    record = data[last:]
    return True, b"Delay " in record, b"Elapsed Time:" in record


def measure(plan, server, client, options, parent, stamp):
    """Runs one measurement; returns its summary (a dict) or raises Failure/Stopped."""
    folder, name = unique_folder(parent, plan.name(stamp))
    limit = plan.time_limit(options)
    summary = {"folder": folder, "name": name, "server": server.text, "client": client.text,
               "direction": plan.direction, "count": plan.count, "pause_ms": plan.pause,
               "message_bytes": plan.datagram_bytes - 3, "datagram_bytes": plan.datagram_bytes,
               "time_limit_s": limit, "ok": False, "failure": None}
    changed = threading.Condition()
    runners = []
    failure = None
    stopped = None
    try:
        try:
            run_pair(plan, server, client, options, name, limit, changed, runners, summary)
        except Stopped as signal_stop:
            stopped = signal_stop
        except Failure as error:
            failure = str(error)
        # Whatever happened, both programs end and both records come home.
        for runner in runners:
            runner.stop()
        deadline = time.monotonic() + STOP_WAIT_S
        wait_until(changed, deadline, lambda: all(r.ended for r in runners))
        for runner in runners:
            if not runner.ended:
                runner.proc.kill()
        fetch_failures = fetch_records(plan, runners, folder)
        if failure is None and stopped is None:
            failure = judge(plan, runners, folder, limit, summary)
        if failure is None and fetch_failures:
            failure = "; ".join(fetch_failures)
    except Stopped as late:
        stopped = stopped or late
    summary["server_status"] = runners[0].status if runners else None
    summary["client_status"] = runners[1].status if len(runners) > 1 else None
    if stopped is not None:
        summary["failure"] = "stopped"
        write_summary(folder, summary)
        raise stopped
    if failure is None:
        report = run_report(options, folder)
        summary["report"] = report
        summary["ok"] = report is not None
        if report is None:
            failure = f"pulsereport could not read the records in {folder}; see report.txt"
    summary["failure"] = failure
    write_summary(folder, summary)
    return summary


def run_pair(plan, server, client, options, name, limit, changed, runners, summary):
    """Starts pulsehub, waits for its port, starts pulsetap, waits for both."""
    start = time.monotonic()
    server_args = []
    if options.server_bind:
        server_args += ["-b", options.server_bind]
    server_args.append(str(options.port))
    if plan.download:
        server_args += [str(plan.count), format_number(plan.pause), plan.message]
    hub = Runner(server, "server", options.hub, server_args, options, name, limit, changed)
    runners.append(hub)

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

    client_args = []
    if options.client_bind:
        client_args += ["-b", options.client_bind]
    client_args += [str(port), address]
    if not plan.download:
        client_args += [str(plan.count), format_number(plan.pause), plan.message]
    tap = Runner(client, "client", options.tap, client_args, options, name, limit, changed)
    runners.append(tap)

    sender, receiver = (hub, tap) if plan.download else (tap, hub)
    deadline = start + limit
    failed = lambda: any(r.ended and r.status != 0 for r in runners)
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


def hub_ended_early(hub, options):
    printed = hub.stdout.decode(errors="replace")
    if "Could not bind name to socket." in printed:
        if options.port:
            return (f"pulsehub on {hub.host} could not bind UDP port {options.port}: it is in use "
                    f"there, or the address is not one of the host's:\n" + hub.printed())
        return (f"pulsehub on {hub.host} could not bind its address (is it one of the "
                f"host's?):\n" + hub.printed())
    return f"pulsehub on {hub.host} ended with status {hub.status} at once:\n" + hub.printed()


def judge(plan, runners, folder, limit, summary):
    """The failure text of a finished pair of runs, or None if it went well."""
    hub, tap = runners
    sender, receiver = (hub, tap) if plan.download else (tap, hub)
    # A sender or receiver that failed by itself speaks first.
    for runner in (sender, receiver):
        if runner.ended and runner.status not in (None, 0) and runner.status < 128:
            return (f"{runner.where()} failed with status {runner.status}:\n" + runner.printed())
    if all(r.status == 0 for r in runners):
        return None
    for runner in runners:
        if runner.ended and runner.status is None:
            return (f"the connection to {runner.host} ended (status {runner.exit_code}) before "
                    f"{runner.program_name} did:\n" + runner.printed())
    # One at least was stopped: at the time limit, or the stream ran out
    # without its end markers.
    receiving_log = plan.log_names()[1 if plan.download else 0]
    stream = f"{summary.get('server_address')}:{summary.get('server_port')}"
    where = (f"{receiver.where()} from {stream}" if plan.download else f"{receiver.where()} at {stream}")
    exists, arrived, _ = record_facts(os.path.join(folder, receiving_log))
    if summary.get("linger"):
        lead = (f"{sender.where()} sent its stream, but {receiver.where()} saw no end marker "
                f"within {LINGER_S} s")
    else:
        lead = f"the time limit of {limit} s passed"
    if not arrived:
        text = f"{lead}: no datagram arrived at {where}"
        if plan.download:
            text += "; the start request or the stream was lost on the way"
    else:
        text = f"{lead}: the stream reached {where} but was cut short or its end markers were lost"
    return (text + "\n" + "\n".join(f"{r.where()} (status {r.status}):\n{r.printed()}"
                                     for r in runners))


def fetch_records(plan, runners, folder):
    server_log, client_log = plan.log_names()
    problems = []
    for runner, log in zip(runners, (server_log, client_log)):
        if runner.folder is None:
            continue
        problem = runner.fetch(log, folder)
        if problem:
            problems.append(problem)
        runner.save_output(folder)
    return problems


def run_report(options, folder):
    """Runs pulsereport on the folder: report.txt, report.svg, report.json."""
    text_out = os.path.join(folder, "report.txt")
    try:
        text = subprocess.run([options.report, "--dir", folder, "--svg",
                               os.path.join(folder, "report.svg")],
                              capture_output=True, timeout=120)
        with open(text_out, "wb") as out:
            out.write(text.stdout + text.stderr)
        as_json = subprocess.run([options.report, "--json", "--dir", folder],
                                 capture_output=True, timeout=120)
    except OSError as error:
        raise Failure(f"cannot run {options.report}: {error.strerror}; the records are in {folder}")
    except subprocess.TimeoutExpired:
        raise Failure(f"{options.report} gave no report within 120 s; the records are in {folder}")
    with open(os.path.join(folder, "report.json"), "wb") as out:
        out.write(as_json.stdout)
    if text.returncode != 0 or as_json.returncode != 0:
        return None
    try:
        return json.loads(as_json.stdout)["measurements"][0]
    except (ValueError, KeyError, IndexError):
        return None


def write_summary(folder, summary):
    with open(os.path.join(folder, "pulsepair.json"), "w") as out:
        json.dump(summary, out, indent=2)
        out.write("\n")


# --- a sweep's table and picture -------------------------------------------

def row_of(summary):
    """The figures of one measurement for the table."""
    row = {"pause_ms": summary["pause_ms"], "message_bytes": summary["message_bytes"],
           "datagram_bytes": summary["datagram_bytes"], "folder": summary["folder"],
           "ok": summary["ok"], "failure": summary["failure"],
           "offered_bits_per_s": None, "offered_datagrams_per_s": None,
           "received_bits_per_s": None, "loss_percent": None, "jitter_ms": None,
           "pdv_p95_minus_p50_ms": None}
    report = summary.get("report")
    if not report:
        return row
    sender, receiver = report["sender"], report["receiver"]
    row["offered_bits_per_s"] = sender.get("bits_per_s")
    row["offered_datagrams_per_s"] = sender.get("datagrams_per_s")
    if row["offered_bits_per_s"] is None and summary["pause_ms"] >= 1:
        # Too short a run for the sender's millisecond clock: the pause
        # alone gives the rate offered.
        row["offered_datagrams_per_s"] = 1000 / math.floor(summary["pause_ms"])
        row["offered_bits_per_s"] = row["offered_datagrams_per_s"] * summary["datagram_bytes"] * 8
    # The receiver's elapsed time includes its wait for the stream; the sum
    # of its delays spans the first arrival to the last.
    spacing = receiver.get("spacing_ms") or {}
    span_ms = (spacing.get("mean") or 0) * (spacing.get("count") or 0)
    if span_ms > 0 and receiver.get("payload_size"):
        row["received_bits_per_s"] = ((receiver["datagrams"] - 1) * receiver["payload_size"] * 8
                                      / (span_ms / 1000))
    loss = report.get("loss") or {}
    row["loss_percent"] = loss.get("lost_percent") if loss.get("known") else None
    variation = report.get("delay_variation") or {}
    row["jitter_ms"] = variation.get("jitter_rfc3550_ms")
    row["pdv_p95_minus_p50_ms"] = (variation.get("pdv_ms") or {}).get("p95_minus_p50")
    return row


def sort_key(row):
    rate = row["offered_bits_per_s"]
    return (rate is None, rate or 0, row["datagram_bytes"], row["pause_ms"])


def fmt(value, digits=2):
    return "-" if value is None else f"{value:.{digits}f}"


def table_text(rows):
    head = ("pause ms", "bytes", "offered kbit/s", "received kbit/s", "loss %", "jitter ms",
            "PDV p95-p50 ms", "result")
    lines = []
    for row in rows:
        kbit = lambda v: None if v is None else v / 1000
        lines.append((format_number(row["pause_ms"]), str(row["datagram_bytes"]),
                      fmt(kbit(row["offered_bits_per_s"])), fmt(kbit(row["received_bits_per_s"])),
                      fmt(row["loss_percent"]), fmt(row["jitter_ms"], 3),
                      fmt(row["pdv_p95_minus_p50_ms"], 3),
                      "ok" if row["ok"] else (row["failure"] or "failed").splitlines()[0]))
    widths = [max(len(h), *(len(line[i]) for line in lines)) for i, h in enumerate(head)]
    out = ["  ".join(h.ljust(w) for h, w in zip(head, widths)).rstrip()]
    for line in lines:
        out.append("  ".join(c.ljust(w) for c, w in zip(line, widths)).rstrip())
    return "\n".join(out) + "\n"


COLOURS = ("#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#17becf")


class Axis:
    """A linear or logarithmic scale from data values to 0..1, with ticks."""

    def __init__(self, values, logarithmic, from_zero):
        values = [v for v in values if v is not None and (v > 0 or not logarithmic)] or [1]
        self.log = logarithmic
        lo, hi = min(values), max(values)
        if logarithmic:
            self.lo, self.hi = math.floor(math.log10(lo)), math.ceil(math.log10(hi))
        else:
            self.lo, self.hi = (0 if from_zero else lo), hi * 1.1 if hi > 0 else 1
        if self.hi <= self.lo:
            self.hi = self.lo + 1

    def unit(self, value):
        value = math.log10(max(value, 1e-12)) if self.log else value
        return (value - self.lo) / (self.hi - self.lo)

    def ticks(self):
        if self.log:
            return [10 ** e for e in range(self.lo, self.hi + 1)]
        return [self.lo + (self.hi - self.lo) * i / 4 for i in range(5)]


def tick_text(value):
    if value >= 1000:
        return f"{value:,.0f}"
    return f"{value:.3g}"


def sweep_svg(rows, title):
    """Three panels over the offered rate: loss, received rate, jitter."""
    width, panel_h, left, right, top = 840, 200, 80, 200, 50
    panels = [("loss (%)", "loss_percent", 1), ("received (kbit/s)", "received_bits_per_s", 1000),
              ("jitter, RFC 3550 (ms)", "jitter_ms", 1)]
    height = top + len(panels) * (panel_h + 60) + 20
    usable = [r for r in rows if r["offered_bits_per_s"]]
    offered = [r["offered_bits_per_s"] / 1000 for r in usable]
    wide = bool(offered) and max(offered) / min(offered) > 20
    x_axis = Axis(offered, wide, from_zero=False)
    plot_w = width - left - right
    sizes = sorted({r["datagram_bytes"] for r in rows})
    colour = {size: COLOURS[i % len(COLOURS)] for i, size in enumerate(sizes)}
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{left}" y="22" font-size="15">{html.escape(title)}</text>']
    for index, (label, key, scale) in enumerate(panels):
        y0 = top + index * (panel_h + 60)
        values = [r[key] / scale for r in usable if r[key] is not None]
        # Rates span what the offered rates span, so they share its scale.
        y_axis = Axis(values, wide and key == "received_bits_per_s", from_zero=True)

        def x_of(value):
            return left + x_axis.unit(value) * plot_w

        def y_of(value):
            return y0 + panel_h - y_axis.unit(value) * panel_h

        out.append(f'<rect x="{left}" y="{y0}" width="{plot_w}" height="{panel_h}" '
                   f'fill="none" stroke="#888"/>')
        out.append(f'<text x="{left}" y="{y0 - 12}" text-anchor="start">'
                   f'{html.escape(label)}{", logarithmic" if y_axis.log else ""}</text>')
        for tick in y_axis.ticks():
            y = y_of(tick)
            out.append(f'<line x1="{left}" y1="{y:.1f}" x2="{left + plot_w}" y2="{y:.1f}" '
                       f'stroke="#ddd"/>')
            out.append(f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">'
                       f'{tick_text(tick)}</text>')
        for tick in x_axis.ticks():
            x = x_of(tick)
            out.append(f'<text x="{x:.1f}" y="{y0 + panel_h + 16}" text-anchor="middle">'
                       f'{tick_text(tick)}</text>')
        out.append(f'<text x="{left + plot_w / 2}" y="{y0 + panel_h + 34}" text-anchor="middle">'
                   f'offered rate (kbit/s{", logarithmic" if x_axis.log else ""})</text>')
        for size in sizes:
            points = sorted((x_of(r["offered_bits_per_s"] / 1000), y_of(r[key] / scale), r)
                            for r in usable if r["datagram_bytes"] == size and r[key] is not None)
            if len(points) > 1:
                path = " ".join(f"{x:.1f},{y:.1f}" for x, y, _ in points)
                out.append(f'<polyline points="{path}" fill="none" stroke="{colour[size]}"/>')
            for x, y, r in points:
                tip = (f'{r["datagram_bytes"]} B, pause {format_number(r["pause_ms"])} ms: '
                       f'{r[key] / scale:.4g}')
                out.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="3.5" fill="{colour[size]}">'
                           f'<title>{html.escape(tip)}</title></circle>')
    for i, size in enumerate(sizes):
        y = top + 10 + i * 18
        out.append(f'<rect x="{width - right + 20}" y="{y - 9}" width="12" height="12" '
                   f'fill="{colour[size]}"/>')
        out.append(f'<text x="{width - right + 38}" y="{y + 1}">{size}-byte datagrams</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


# --- the command line ------------------------------------------------------

HELP_TAIL = f"""\
SERVER and CLIENT are [user@]host, reached with ssh (no password prompt:
use keys or an agent), or "local" for this machine. pulsehub runs on SERVER
and pulsetap on CLIENT, each in a fresh folder under --remote-dir; their
records come home into a new folder under --out, named after the
measurement, next to pulsereport's report (report.txt, .json, .svg).
Datagrams carry the message, CR LF and a NUL: --size 16 makes 19-byte
datagrams. --pauses and --sizes make a sweep: one measurement per
combination, then a table of loss, rate and delay variation against the
offered rate (sweep.txt, sweep.json, sweep.svg in the sweep's folder).
  --version             print pulsepair's name and version (as the only argument)

Exit status: 0 every measurement succeeded, 1 one failed (the message says
why, with the programs' own output), 2 a wrong command line, 130 or 143
stopped by Ctrl-C or SIGTERM (both runs stopped, their records kept)."""


def number_list(kind, convert):
    def parse(text):
        try:
            values = [convert(part) for part in text.split(",")]
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid {kind} list: '{text}'")
        return values
    return parse


def pause_value(text):
    value = float(text)
    if not (0 <= value < 2 ** 32) or not math.isfinite(value):
        raise ValueError(text)
    return value


def size_value(text):
    value = int(text)
    if not 0 <= value <= MAX_MESSAGE:
        raise ValueError(text)
    return value


def count_value(text):
    value = int(text)
    if not 0 <= value < 2 ** 31:
        raise ValueError(text)
    return value


def port_value(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise ValueError(text)
    return value


def address_value(text):
    if not is_dotted(text):
        raise ValueError(text)
    return text


def typed(kind, convert):
    def parse(text):
        try:
            return convert(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid {kind}: '{text}'")
    return parse


def parser():
    p = argparse.ArgumentParser(
        prog=PROG, usage="%(prog)s [options] SERVER CLIENT", allow_abbrev=False,
        description="Run one pulsehub/pulsetap measurement between two hosts over SSH, "
                    "bring both records home and report on them.",
        epilog=HELP_TAIL, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("server", metavar="SERVER", help="host for pulsehub: [user@]host or local")
    p.add_argument("client", metavar="CLIENT", help="host for pulsetap: [user@]host or local")
    p.add_argument("-d", "--direction", choices=("download", "upload", "down", "up"),
                   default="download", help="download: SERVER streams to CLIENT (default); "
                   "upload: CLIENT streams to SERVER")
    p.add_argument("-n", "--count", type=typed("count", count_value), default=1000,
                   help="payload datagrams to send (default 1000)")
    p.add_argument("-p", "--pause", type=typed("pause", pause_value), default=1.0,
                   help="milliseconds before each datagram (default 1)")
    p.add_argument("-m", "--message", help="the message text (default 'pulse')")
    p.add_argument("-s", "--size", type=typed("size", size_value),
                   help=f"a message of this many bytes instead, 0 to {MAX_MESSAGE}")
    p.add_argument("--pauses", type=number_list("pause", pause_value),
                   help="sweep these pauses, e.g. 0,1,2,5")
    p.add_argument("--sizes", type=number_list("size", size_value),
                   help="sweep these message sizes in bytes, e.g. 16,512,1400")
    p.add_argument("-P", "--port", type=typed("port", port_value), default=0,
                   help="pulsehub's UDP port (default: a free port that SERVER chooses)")
    p.add_argument("--server-bind", metavar="ADDRESS", type=typed("address", address_value),
                   help="pulsehub binds this address (its -b option)")
    p.add_argument("--client-bind", metavar="ADDRESS", type=typed("address", address_value),
                   help="pulsetap binds this address (its -b option)")
    p.add_argument("--server-address", metavar="ADDRESS", type=typed("address", address_value),
                   help="pulsetap sends to this address (default: the one pulsehub bound)")
    p.add_argument("--time-limit", metavar="SECONDS", type=typed("time limit", int),
                   help="end a measurement after this long (default: 30 s plus twice the "
                        "paced sending time)")
    p.add_argument("--out", metavar="DIR", default=".",
                   help="local folder for the measurement's folder (default: the current one)")
    p.add_argument("--remote-dir", metavar="DIR", default="pulsepair",
                   help="folder on each host, relative to the login folder, that takes the "
                        "runs' folders (default: pulsepair)")
    p.add_argument("--hub", metavar="PROGRAM", default="pulsehub",
                   help="pulsehub on SERVER (default: pulsehub from the login PATH)")
    p.add_argument("--tap", metavar="PROGRAM", default="pulsetap",
                   help="pulsetap on CLIENT (default: pulsetap from the login PATH)")
    p.add_argument("--report", metavar="PROGRAM", default="pulsereport",
                   help="pulsereport here (default: pulsereport from PATH)")
    p.add_argument("--ssh-config", metavar="FILE", help="ssh's configuration file (ssh -F)")
    p.add_argument("--ssh-option", metavar="OPTION", action="append", default=[],
                   help="an ssh option such as Port=2222 (ssh -o); may be repeated")
    p.add_argument("--json", action="store_true",
                   help="print the results as JSON instead of text")
    return p


def main(argv):
    if argv == ["--version"]:
        print(f"{PROG} {VERSION}")
        return EXIT_OK
    p = parser()
    options = p.parse_args(argv)
    if options.message is not None and (options.size is not None or options.sizes):
        p.error("give either --message or --size/--sizes")
    if options.size is not None and options.sizes:
        p.error("give either --size or --sizes")
    if options.time_limit is not None and options.time_limit <= 0:
        p.error(f"invalid time limit: '{options.time_limit}'")
    if options.message is not None and len(options.message.encode()) > MAX_MESSAGE:
        p.error(f"the message is longer than {MAX_MESSAGE} bytes, which the receiver cannot take")
    hosts = []
    for text in (options.server, options.client):
        try:
            hosts.append(Host(text, options))
        except ValueError:
            p.error(f"invalid host: '{text}' (expected [user@]host or local)")
    server, client = hosts
    options.direction = {"down": "download", "up": "upload"}.get(options.direction,
                                                                  options.direction)

    pauses = options.pauses or [options.pause]
    if options.sizes:
        messages = ["x" * size for size in options.sizes]
    elif options.size is not None:
        messages = ["x" * options.size]
    else:
        messages = [options.message if options.message is not None else "pulse"]
    plans = [Plan(options.direction, options.count, pause, message)
             for pause in pauses for message in messages]
    sweep = bool(options.pauses or options.sizes)

    def on_signal(signo, _frame):
        raise Stopped(signo)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    parent = os.path.abspath(options.out)
    if sweep:
        parent, _ = unique_folder(parent, f"sweep-{'down' if plans[0].download else 'up'}-{stamp}")
    summaries = []
    stopped = None
    for plan in plans:
        if sweep:
            say(f"pause {format_number(plan.pause)} ms, {plan.datagram_bytes}-byte datagrams")
        try:
            summary = measure(plan, server, client, options, parent, stamp)
        except Stopped as signal_stop:
            stopped = signal_stop
            say(f"stopped: both runs ended and their records kept in {parent}")
            break
        except Failure as error:
            say(str(error))
            return EXIT_FAILED
        except OSError as error:
            say(f"{error.filename or 'pulsepair'}: {error.strerror}")
            return EXIT_FAILED
        summaries.append(summary)
        if summary["failure"]:
            say(f"{summary['failure']}\n  records: {summary['folder']}")
            if summary["server_status"] is None:
                # Nothing ran at all: the next combination would fail alike.
                break
    try:
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        return finish(options, sweep, parent, summaries, stopped)
    except Stopped as late:
        return 128 + late.signo


def finish(options, sweep, parent, summaries, stopped):
    if sweep:
        rows = sorted((row_of(s) for s in summaries), key=sort_key)
        text = table_text(rows) if rows else "no measurement was made\n"
        with open(os.path.join(parent, "sweep.txt"), "w") as out:
            out.write(text)
        with open(os.path.join(parent, "sweep.json"), "w") as out:
            json.dump({"measurements": rows}, out, indent=2)
            out.write("\n")
        with open(os.path.join(parent, "sweep.svg"), "w") as out:
            out.write(sweep_svg(rows, f"pulsepair {options.direction}: "
                                      f"{options.server} to {options.client}"
                                      if options.direction == "download" else
                                      f"pulsepair upload: {options.client} to {options.server}"))
        if options.json:
            json.dump({"folder": parent, "measurements": rows}, sys.stdout, indent=2)
            print()
        else:
            sys.stdout.write(text)
            print(f"records, sweep.txt, sweep.json and sweep.svg: {parent}")
    else:
        for summary in summaries:
            if options.json:
                json.dump({"folder": summary["folder"], "measurements": [summary]},
                          sys.stdout, indent=2)
                print()
            elif summary["ok"]:
                with open(os.path.join(summary["folder"], "report.txt")) as report:
                    sys.stdout.write(report.read())
                print(f"\nrecords and report: {summary['folder']}")
    sys.stdout.flush()
    if stopped is not None:
        return 128 + stopped.signo
    return EXIT_OK if summaries and all(s["ok"] for s in summaries) else EXIT_FAILED


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except BrokenPipeError:
        sys.exit(EXIT_FAILED)
