#!@PULSE_PYTHON@
# pulsepair: one measurement between two hosts from one command. It starts
# pulsehub on the server host and pulsetap on the client host over SSH (or
# here, for a host named "local"), brings both records home into one folder
# and runs pulsereport on them. The programs and their protocol are used as
# they are; everything pulsepair needs on a host is a POSIX shell, and on the
# server host Linux's /proc to see which UDP port pulsehub bound.
#
# Nothing a user types reaches a shell unquoted: each host string is checked
# whole against a strict pattern, no value that reaches a host, a file or a
# command line may hold a control character (command_line_problem), and every
# value that goes into a remote script is quoted for sh with shlex.quote. The
# script itself goes to the host on standard input of "sh -s", so the login
# shell parses only that constant.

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

# Matched whole (fullmatch): "$" alone would let a final newline through.
HOST_RE = re.compile(r"(?:[A-Za-z0-9_][A-Za-z0-9._-]*@)?[A-Za-z0-9_][A-Za-z0-9._-]*")
# C0 and C1 control characters and DEL; argv's undecodable bytes arrive as
# lone surrogates and are shown, never printed raw.
CONTROL_RE = re.compile(r"[\x00-\x1f\x7f-\x9f]")
SHOWN_RE = re.compile(r"[\x00-\x1f\x7f-\x9f\udc80-\udcff]")


class Failure(Exception):
    """A measurement that could not be made; the text says what and why."""


class Stopped(Exception):
    """Ctrl-C or SIGTERM reached pulsepair; signo is the signal."""

    def __init__(self, signo: int, text: str = ""):
        super().__init__(signo)
        self.signo = signo
        self.text = text


class Interrupts:
    """Ctrl-C and SIGTERM. The first asks pulsepair to stop; the waits notice
    it (check) and the measurement ends both runs and brings both records
    home. The signals after it only count: timeout(1) and a terminal pass on
    two or three at once, and none of them may cut that clean-up short,
    which is bounded by its own time limits."""

    def __init__(self) -> None:
        self.signo: int | None = None
        self.count = 0

    def handle(self, signo: int, _frame: object) -> None:
        self.count += 1
        if self.signo is None:
            self.signo = signo
        elif self.count == 2:
            # os.write: a print here could land inside another print. Nothing
            # may raise here, where any line of pulsepair may be running.
            try:
                os.write(2, f"{PROG}: stopping: ending both runs and fetching their records "
                            f"(at most {STOP_WAIT_S + 5 + 6 * SSH_WAIT_S} s)\n".encode())
            except OSError:
                pass

    def check(self) -> None:
        if self.signo is not None:
            raise Stopped(self.signo)


INTERRUPTS = Interrupts()


def shown(text: str) -> str:
    """text with its control characters and undecodable bytes as escapes,
    so that a terminal never receives them raw."""
    def escape(match: re.Match) -> str:
        code = ord(match.group())
        if code >= 0xdc80:
            return f"\\x{code - 0xdc00:02x}"
        return {"\n": "\\n", "\r": "\\r", "\t": "\\t"}.get(match.group(), f"\\x{code:02x}")
    return SHOWN_RE.sub(escape, text)


def say(text: str) -> None:
    """A message on standard error; its lines break where the text does."""
    lines = "\n".join(shown(line) for line in text.split("\n"))
    print(f"{PROG}: {lines}", file=sys.stderr, flush=True)


# --- hosts and the way commands reach them ---------------------------------

class Host:
    """One end of the measurement: "local" or [user@]host reached by ssh."""

    def __init__(self, text, options):
        if not HOST_RE.fullmatch(text):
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
            done = subprocess.run(self.command("sh -s"), input=encoded(script),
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


def encoded(text: str) -> bytes:
    """text as the bytes it came from: argv's undecodable bytes (a message
    that is not UTF-8) travel as they were given."""
    return text.encode("utf-8", "surrogateescape")


# The run script: makes the fresh folder, starts the program in it, reports
# its pid, (on the server) the address and port it bound, and its status.
# A watchdog ends the program with SIGTERM after the time limit even when
# the controlling pulsepair has gone (SIGKILL 10 s later, should it not end).
# Standard error carries the script's own lines: the program's standard
# error joins its standard output, so nothing it prints can pass for them.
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
"$program" "$@" 2>&1 &
pid=$!
echo "$mark pid $pid" >&2
( trap 'kill $s 2>/dev/null; exit 0' TERM
  sleep "$limit" & s=$!
  wait $s && kill -TERM $pid 2>/dev/null &&
    { sleep 10 & s=$!; wait $s && kill -KILL $pid 2>/dev/null; } ) >/dev/null 2>&1 &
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
  kill -"$signal" "$pid" 2>/dev/null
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


# Every run started, so that whatever ends pulsepair stops them all first.
STARTED: list["Runner"] = []


class Runner:
    """One program running on one host, watched through its ssh (or sh)."""

    def __init__(self, host, role, program, args, options, name, limit, changed, runners):
        self.host, self.role, self.program_name = host, role, os.path.basename(program)
        # What it printed comes home under the program's own name.
        self.output_name = "pulsehub" if role == "server" else "pulsetap"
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
        runners.append(self)
        STARTED.append(self)
        try:
            self.proc.stdin.write(encoded(script))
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
        return "\n".join(f"  | {shown(line)}" for line in lines)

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

    def stop(self, signal_name="TERM"):
        """Asks the program to end (SIGTERM keeps its record; KILL for one
        that does not end on it)."""
        pid, folder = self.events.get("pid"), self.folder
        if pid is None or not pid.isdigit() or folder is None or "status" in self.events:
            return
        self.host.run_script(assignments(pid=pid, folder=folder, signal=signal_name) + STOP_SCRIPT,
                             SSH_WAIT_S)

    def fetch(self, file_name, into):
        """Copies file_name from the run's folder; returns an error text or None."""
        if self.folder is None:
            return f"{self.program_name} never started on {self.host}"
        status, data, errors = self.host.run_script(
            assignments(folder=self.folder, file=file_name) + FETCH_SCRIPT, SSH_WAIT_S)
        if status == 3:
            return f"{self.program_name} left no {file_name} on {self.host}"
        if status != 0:
            return (f"{self.program_name}'s record {file_name} could not be fetched from "
                    f"{self.host} ({' '.join(errors.split()) or f'status {status}'}); it is "
                    f"there in {self.folder}")
        write_new(os.path.join(into, file_name), data)
        return None

    def save_output(self, into):
        write_new(os.path.join(into, f"{self.output_name}.out"), bytes(self.stdout))
        if self.stderr_lines:
            write_new(os.path.join(into, f"{self.output_name}.err"),
                      encoded("".join(line + "\n" for line in self.stderr_lines)))


def wait_until(changed, deadline, condition, interruptible=True):
    """Waits on `changed` until condition() holds or the deadline passes;
    raises Stopped at Ctrl-C or SIGTERM unless the wait is part of stopping."""
    with changed:
        while not condition():
            if interruptible:
                INTERRUPTS.check()
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            changed.wait(min(left, 0.25))
    return True


def write_new(path: str, data: bytes) -> None:
    """Every file pulsepair writes: a new file in a folder that pulsepair
    made itself, never one that is already there (nor a link planted in its
    place), written whole."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    with os.fdopen(fd, "wb") as out:
        out.write(data)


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
        return len(encoded(self.message)) + 3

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
    # /proc/net/udp gives 8 hex digits of address and 4 of port.
    if not re.fullmatch(r"[0-9A-Fa-f]{8}:[0-9A-Fa-f]{4}", bound) or endian not in ("0", "1"):
        raise Failure(f"cannot read the bound address '{bound} {endian}' reported by {server}")
    hex_address, _, hex_port = bound.partition(":")
    number, port = int(hex_address, 16), int(hex_port, 16)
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
    """Runs one measurement; returns its summary (a dict) or raises Stopped
    (with the text to print) once both runs have been dealt with."""
    folder, name = unique_folder(parent, plan.name(stamp))
    limit = plan.time_limit(options)
    summary = {"folder": folder, "name": name, "server": server.text, "client": client.text,
               "direction": plan.direction, "count": plan.count, "pause_ms": plan.pause,
               "message_bytes": plan.datagram_bytes - 3, "datagram_bytes": plan.datagram_bytes,
               "time_limit_s": limit, "ok": False, "failure": None}
    changed = threading.Condition()
    runners = []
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
        try:
            report = run_report(options, folder)
        except Stopped:
            pass
        except Failure as error:
            failure = str(error)
        else:
            summary["report"] = report
            summary["ok"] = report is not None
            if report is None:
                failure = f"pulsereport could not read the records in {folder}; see report.txt"
    if INTERRUPTS.signo is not None:
        summary["failure"] = "stopped"
        write_summary(folder, summary)
        raise Stopped(INTERRUPTS.signo, stopped_text(plan, runners, problems, folder))
    summary["failure"] = failure
    write_summary(folder, summary)
    return summary


def bring_home(plan, runners, folder, changed):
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


def stopped_text(plan, runners, problems, folder):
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


def run_pair(plan, server, client, options, name, limit, changed, runners, summary):
    """Starts pulsehub, waits for its port, starts pulsetap, waits for both."""
    start = time.monotonic()
    server_args = []
    if options.server_bind:
        server_args += ["-b", options.server_bind]
    server_args.append(str(options.port))
    if plan.download:
        server_args += [str(plan.count), format_number(plan.pause), plan.message]
    hub = Runner(server, "server", options.hub, server_args, options, name, limit, changed, runners)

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
    tap = Runner(client, "client", options.tap, client_args, options, name, limit, changed, runners)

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
        try:
            problem = runner.fetch(log, folder)
            runner.save_output(folder)
        except OSError as error:
            problem = (f"{runner.program_name}'s record {log} could not be written into {folder} "
                       f"({error.strerror}); it is on {runner.host} in {runner.folder}")
        if problem:
            problems.append(problem)
    return problems


def run_polled(argv, timeout):
    """Runs a local program to its end, as subprocess.run does, but stops it
    at Ctrl-C or SIGTERM (raising Stopped) and after timeout seconds."""
    deadline = time.monotonic() + timeout
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL) as proc:
        out, err = b"", b""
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


def run_report(options, folder):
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


def write_summary(folder, summary):
    write_new(os.path.join(folder, "pulsepair.json"),
              (json.dumps(summary, indent=2) + "\n").encode())


# --- a sweep's table and picture -------------------------------------------

# Millisecond ticks put up to 1 ms of error on a time span: below 10 ms a
# rate is not known to within 10 %, so none is given.
SHORTEST_TIMED_MS = 10


def number(value):
    """A figure from pulsereport's JSON, or None where it has none (null,
    missing, or not a number)."""
    return value if isinstance(value, (int, float)) and not isinstance(value, bool) \
        and math.isfinite(value) else None


def row_of(summary):
    """The figures of one measurement for the table. `ran` says whether
    the measurement was made and reported, nothing more; `notes` says what
    sets the row apart from a healthy one (loss, a burst too short to time)."""
    row = {"pause_ms": summary["pause_ms"], "message_bytes": summary["message_bytes"],
           "datagram_bytes": summary["datagram_bytes"], "folder": summary["folder"],
           "ran": bool(summary["ok"]), "failure": summary["failure"], "notes": [],
           "offered_bits_per_s": None, "offered_datagrams_per_s": None,
           "received_bits_per_s": None, "loss_percent": None, "jitter_ms": None,
           "pdv_p95_minus_p50_ms": None}
    report = summary.get("report")
    if not isinstance(report, dict):
        return row
    sender = report.get("sender") if isinstance(report.get("sender"), dict) else {}
    receiver = report.get("receiver") if isinstance(report.get("receiver"), dict) else {}
    short = []
    elapsed_ms = number(sender.get("elapsed_ms"))
    if elapsed_ms is None or elapsed_ms >= SHORTEST_TIMED_MS:
        row["offered_bits_per_s"] = number(sender.get("bits_per_s"))
        row["offered_datagrams_per_s"] = number(sender.get("datagrams_per_s"))
    else:
        short.append(elapsed_ms)
    if row["offered_bits_per_s"] is None and summary["pause_ms"] >= 1:
        # Too short a run for the sender's millisecond clock: the pause
        # alone gives the rate offered.
        row["offered_datagrams_per_s"] = 1000 / math.floor(summary["pause_ms"])
        row["offered_bits_per_s"] = row["offered_datagrams_per_s"] * summary["datagram_bytes"] * 8
    # The receiver's elapsed time includes its wait for the stream; the sum
    # of its delays spans the first arrival to the last.
    spacing = receiver.get("spacing_ms") if isinstance(receiver.get("spacing_ms"), dict) else {}
    mean, count = number(spacing.get("mean")), number(spacing.get("count"))
    datagrams, payload = number(receiver.get("datagrams")), number(receiver.get("payload_size"))
    if mean is not None and count and datagrams is not None and datagrams > 1 and payload:
        span_ms = mean * count
        if span_ms >= SHORTEST_TIMED_MS:
            row["received_bits_per_s"] = (datagrams - 1) * payload * 8 / (span_ms / 1000)
        else:
            short.append(span_ms)
    if short:
        row["notes"].append(f"a burst of {format_number(round(max(short), 1))} ms, too short "
                            f"to give a rate")
    loss = report.get("loss") if isinstance(report.get("loss"), dict) else {}
    row["loss_percent"] = number(loss.get("lost_percent")) if loss.get("known") else None
    if row["loss_percent"] is None:
        row["notes"].append("loss not known")
    elif number(loss.get("lost")):
        row["notes"].append(f"{loss['lost']} of {loss.get('sent')} datagrams lost")
    variation = report.get("delay_variation") if isinstance(report.get("delay_variation"), dict) else {}
    row["jitter_ms"] = number(variation.get("jitter_rfc3550_ms"))
    pdv = variation.get("pdv_ms") if isinstance(variation.get("pdv_ms"), dict) else {}
    row["pdv_p95_minus_p50_ms"] = number(pdv.get("p95_minus_p50"))
    return row


def result_text(row):
    """The table's last column: whether it ran, and what marks the row."""
    if not row["ran"]:
        return "failed: " + ((row["failure"] or "failed").splitlines() or ["failed"])[0]
    return "ran" + (": " + "; ".join(row["notes"]) if row["notes"] else "")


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
                      result_text(row)))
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
            points = sorted(((x_of(r["offered_bits_per_s"] / 1000), y_of(r[key] / scale), r)
                             for r in usable if r["datagram_bytes"] == size and r[key] is not None),
                            key=lambda point: point[:2])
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


def command_line_problem(options) -> str | None:
    """The first value of the command line that must not reach a host, a
    file or a command line, as a sentence; None when every one is fine.
    Each is checked whole: a host by its full pattern, every text for
    control characters (a newline would split a script's line, a log's or a
    table's row)."""
    for text in (options.server, options.client):
        if not HOST_RE.fullmatch(text):
            return f"invalid host: '{shown(text)}' (expected [user@]host or local)"
    texts = [("message", options.message), ("--out", options.out),
             ("--remote-dir", options.remote_dir), ("--hub", options.hub),
             ("--tap", options.tap), ("--report", options.report),
             ("--ssh-config", options.ssh_config)]
    texts += [("--ssh-option", option) for option in options.ssh_option]
    for what, text in texts:
        if text is not None and CONTROL_RE.search(text):
            return f"invalid {what}: '{shown(text)}' holds a control character"
    for what, text in texts[2:]:
        if text == "":
            return f"invalid {what}: it is empty"
    if options.message is not None and len(encoded(options.message)) > MAX_MESSAGE:
        return f"the message is longer than {MAX_MESSAGE} bytes, which the receiver cannot take"
    if options.message is not None and (options.size is not None or options.sizes):
        return "give either --message or --size/--sizes"
    if options.size is not None and options.sizes:
        return "give either --size or --sizes"
    if options.time_limit is not None and options.time_limit <= 0:
        return f"invalid time limit: '{options.time_limit}'"
    return None


def main(argv):
    if argv == ["--version"]:
        print(f"{PROG} {VERSION}")
        return EXIT_OK
    signal.signal(signal.SIGINT, INTERRUPTS.handle)
    signal.signal(signal.SIGTERM, INTERRUPTS.handle)
    p = parser()
    options = p.parse_args(argv)
    problem = command_line_problem(options)
    if problem:
        p.error(problem)
    server, client = Host(options.server, options), Host(options.client, options)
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

    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    parent = os.path.abspath(options.out)
    if os.path.lexists(parent) and not os.path.isdir(parent):
        say(f"--out {parent}: it is not a folder, so no measurement folder can be made in it")
        return EXIT_FAILED
    if sweep:
        parent, _ = unique_folder(parent, f"sweep-{'down' if plans[0].download else 'up'}-{stamp}")
    summaries = []
    for plan in plans:
        if INTERRUPTS.signo is not None:
            say(f"stopped before the measurement at pause {format_number(plan.pause)} ms, "
                f"{plan.datagram_bytes}-byte datagrams")
            break
        if sweep:
            say(f"pause {format_number(plan.pause)} ms, {plan.datagram_bytes}-byte datagrams")
        try:
            summary = measure(plan, server, client, options, parent, stamp)
        except Stopped as signal_stop:
            say(signal_stop.text)
            break
        summaries.append(summary)
        if summary["failure"]:
            say(f"{summary['failure']}\n  records: {summary['folder']}")
            if summary["server_status"] is None:
                # Nothing ran at all: the next combination would fail alike.
                break
    return finish(options, sweep, parent, summaries, INTERRUPTS.signo)


def finish(options, sweep, parent, summaries, stopped):
    if sweep:
        rows = sorted((row_of(s) for s in summaries), key=sort_key)
        text = table_text(rows) if rows else "no measurement was made\n"
        write_new(os.path.join(parent, "sweep.txt"), text.encode())
        write_new(os.path.join(parent, "sweep.json"),
                  (json.dumps({"measurements": rows}, indent=2) + "\n").encode())
        write_new(os.path.join(parent, "sweep.svg"),
                  sweep_svg(rows, f"pulsepair {options.direction}: "
                                  f"{options.server} to {options.client}"
                                  if options.direction == "download" else
                                  f"pulsepair upload: {options.client} to {options.server}").encode())
        if options.json:
            json.dump({"folder": parent, "measurements": rows}, sys.stdout, indent=2)
            print()
        else:
            sys.stdout.write(text)
            print(f"records, sweep.txt, sweep.json and sweep.svg: {shown(parent)}")
    else:
        for summary in summaries:
            if options.json:
                json.dump({"folder": summary["folder"], "measurements": [summary]},
                          sys.stdout, indent=2)
                print()
            elif summary["ok"]:
                with open(os.path.join(summary["folder"], "report.txt"), "rb") as report:
                    sys.stdout.flush()
                    sys.stdout.buffer.write(report.read())
                print(f"\nrecords and report: {shown(summary['folder'])}")
    sys.stdout.flush()
    if stopped is not None:
        return 128 + stopped
    return EXIT_OK if summaries and all(s["ok"] for s in summaries) else EXIT_FAILED


def stop_all() -> None:
    """Ends every run still going, for an exit that did not pass through
    a measurement's own clean-up."""
    for signal_name, wait_s in (("TERM", STOP_WAIT_S), ("KILL", 5)):
        going = [r for r in STARTED if not r.ended]
        for runner in going:
            runner.stop(signal_name)
        deadline = time.monotonic() + wait_s
        while any(not r.ended for r in going) and time.monotonic() < deadline:
            time.sleep(0.1)


def entry(argv) -> int:
    """main with every way out made plain: one line, never a traceback."""
    # A closed standard output or error: the results still go to the
    # folder, and what would have been printed goes nowhere.
    if sys.stdout is None:
        sys.stdout = open(os.devnull, "w")
    if sys.stderr is None:
        sys.stderr = open(os.devnull, "w")
    try:
        return main(argv)
    except BrokenPipeError:
        # Nobody reads standard output any more; say nothing more there.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        stop_all()
        return EXIT_FAILED
    except OSError as error:
        stop_all()
        say(f"{error.filename or 'pulsepair'}: {error.strerror}" if error.strerror
            else f"pulsepair failed: {error}")
        return EXIT_FAILED
    except Exception as error:
        stop_all()
        say(f"pulsepair failed: {type(error).__name__}: {error}")
        return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(entry(sys.argv[1:]))
