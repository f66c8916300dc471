"""The remote runner: a program started on a host ("local" or [user@]host
over ssh) by a fixed shell script from sh/, watched through what the script
prints, stopped and its record fetched. What a host prints is parsed here
too (parse_event, parse_bound)."""

import argparse
import io
import ipaddress
import os
import re
import shlex
import socket
import struct
import subprocess
import threading
import time
import typing
from typing import Callable, Dict, List, Optional, Tuple

from . import hostrun
from .common import (BIND_WAIT_S, INTERRUPTS, MARK, SSH_WAIT_S, STOP_WAIT_S, Failure, encoded,
                     shown, write_new)

# Matched whole (fullmatch): "$" alone would let a final newline through.
USER_RE = re.compile(r"[A-Za-z0-9_][A-Za-z0-9._-]*")
HOST_RE = re.compile(r"(?:[A-Za-z0-9_][A-Za-z0-9._-]*@)?[A-Za-z0-9_][A-Za-z0-9._-]*")
# /proc/net/udp gives 8 hex digits of address and 4 of port, /proc/net/udp6
# 32 of address (four 32-bit words in the host's byte order).
BOUND_RE = re.compile(r"(?:[0-9A-Fa-f]{8}|[0-9A-Fa-f]{32}):[0-9A-Fa-f]{4}")

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sh")


def script(name: str) -> str:
    """One of the fixed scripts that pulsepair sends to a host."""
    with open(os.path.join(SCRIPTS, name), encoding="utf-8") as text:
        return text.read()


def q(value: object) -> str:
    return shlex.quote(str(value))


def assignments(**values: object) -> str:
    """Shell assignments of values, each quoted whole, to go before a script."""
    return "".join(f"{key}={q(value)}\n" for key, value in values.items())


def run_script_text(values: Dict[str, object], args: List[str]) -> str:
    """What goes to a host to start a program: its settings, its arguments
    and the run script."""
    return (assignments(**values) + "set -- " + " ".join(q(arg) for arg in args) + "\n"
            + script("run.sh"))


def parse_event(line: str) -> Optional[Tuple[str, str]]:
    """(word, rest) of a line of the run script's own, None for any other."""
    if not line.startswith(MARK + " "):
        return None
    word, _, rest = line[len(MARK) + 1:].partition(" ")
    return word, rest


def parse_bound(bound: str, endian: str) -> Tuple[str, int]:
    """The address and port in /proc/net/udp's or udp6's form, as the run
    script reports them with the host's byte order (1: little-endian)."""
    if not BOUND_RE.fullmatch(bound) or endian not in ("0", "1"):
        raise ValueError(bound)
    hex_address, _, hex_port = bound.partition(":")
    order, port = "<I" if endian == "1" else ">I", int(hex_port, 16)
    if len(hex_address) == 8:
        return socket.inet_ntoa(struct.pack(order, int(hex_address, 16))), port
    packed = b"".join(struct.pack(order, int(hex_address[i:i + 8], 16)) for i in range(0, 32, 8))
    return ipaddress.IPv6Address(packed).compressed, port


def host_parts(text: str) -> Optional[Tuple[str, Optional[str]]]:
    """What ssh is given for a host ([user@]name, or [user@]address with an
    IPv6 address bare, as ssh takes it) and the host's IPv6 address when it
    is given by one ([user@]2001:db8::2 or [user@][2001:db8::2]); None when
    text is neither."""
    if HOST_RE.fullmatch(text):
        return text, None
    user, at, host = text.rpartition("@")
    if at and not USER_RE.fullmatch(user):
        return None
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    address = hostrun.ipv6_text(host)
    if address is None:
        return None
    return user + at + address, address


def home_folder() -> str:
    return os.path.expanduser("~")


class Host:
    """One end of the measurement: "local" or [user@]host reached by ssh."""

    def __init__(self, text: str, options: argparse.Namespace):
        parts = host_parts(text)
        if parts is None:
            raise ValueError(text)
        self.text = text
        self.destination, ipv6 = parts
        self.local = text == "local"
        self.options = options
        # The host's own address when it was given by one: where pulsetap
        # may send when pulsehub bound every address.
        name = self.destination.rpartition("@")[2]
        self.address: Optional[str] = ipv6 or (name if hostrun.is_dotted(name) else None)

    def command(self, remote_command: str) -> List[str]:
        """argv that runs remote_command (a fixed text) on this host."""
        if self.local:
            return ["sh", "-c", remote_command]
        ssh = ["ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10"]
        if self.options.ssh_config:
            ssh += ["-F", self.options.ssh_config]
        for option in self.options.ssh_option:
            ssh += ["-o", option]
        return ssh + ["--", self.destination, remote_command]

    def run_script(self, text: str, timeout: float) -> Tuple[Optional[int], bytes, str]:
        """Runs a short script; returns (status, stdout bytes, stderr text)."""
        try:
            done = subprocess.run(self.command("sh -s"), input=encoded(text),
                                  capture_output=True, timeout=timeout,
                                  cwd=home_folder() if self.local else None,
                                  start_new_session=True)
        except subprocess.TimeoutExpired:
            return None, b"", f"no answer within {timeout} s"
        except OSError as error:
            return None, b"", f"{error.filename}: {error.strerror}"
        return done.returncode, done.stdout, done.stderr.decode(errors="replace")

    def __str__(self) -> str:
        return self.text


# Every run started, so that whatever ends pulsepair stops them all first.
STARTED: List["Runner"] = []


class Runner:
    """One program running on one host, watched through its ssh (or sh)."""

    def __init__(self, host: Host, role: str, program: str, args: List[str],
                 options: argparse.Namespace, name: str, limit: int,
                 changed: threading.Condition, runners: List["Runner"]):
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
        self.stderr_lines: List[str] = []   # the program's (and ssh's) own lines
        self.events: Dict[str, str] = {}
        self.ended = False
        self.exit_code: Optional[int] = None    # of ssh (or sh)
        text = run_script_text(dict(program=program, base=options.remote_dir, name=name,
                                    role=role, limit=limit + 60, bind_wait=BIND_WAIT_S,
                                    want_bound=1 if role == "server" else 0), args)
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
            assert self.proc.stdin is not None
            self.proc.stdin.write(encoded(text))
            self.proc.stdin.close()
        except OSError:
            pass  # ssh ended at once; its status and message tell why
        self.readers = [threading.Thread(target=self._read_stdout, daemon=True),
                        threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self.readers:
            reader.start()
        threading.Thread(target=self._reap, daemon=True).start()

    def _read_stdout(self) -> None:
        # A pipe of Popen is a buffered reader: read1 takes what has come.
        stream = typing.cast(io.BufferedReader, self.proc.stdout)
        for chunk in iter(lambda: stream.read1(65536), b""):
            self.stdout += chunk

    def _read_stderr(self) -> None:
        assert self.proc.stderr is not None
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            with self.changed:
                event = parse_event(line)
                if event is not None:
                    self.events[event[0]] = event[1]
                else:
                    self.stderr_lines.append(line)
                self.changed.notify_all()

    def _reap(self) -> None:
        code = self.proc.wait()
        for reader in self.readers:
            reader.join()
        with self.changed:
            self.exit_code = code
            self.ended = True
            self.changed.notify_all()

    @property
    def status(self) -> Optional[int]:
        """The program's exit status, or None when it is not known."""
        value = self.events.get("status")
        return int(value) if value is not None and value.isdigit() else None

    @property
    def folder(self) -> Optional[str]:
        return self.events.get("folder")

    def where(self) -> str:
        return f"{self.program_name} on {self.host}"

    def printed(self) -> str:
        """What the program (and ssh) printed, indented for a message."""
        text = self.stdout.decode(errors="replace")
        lines = text.splitlines() + self.stderr_lines
        if not lines:
            return f"  ({self.program_name} printed nothing)"
        return "\n".join(f"  | {shown(line)}" for line in lines)

    def setup_failure(self) -> Optional[str]:
        """The reason this run never started its program, or None."""
        if "missing" in self.events:
            return (f"{hostrun.not_found(self.program, str(self.host))}: install it there, or "
                    f"name it with --{'hub' if self.role == 'server' else 'tap'} PATH")
        if "nofolder" in self.events:
            return (f"cannot make a fresh folder under {self.base} on {self.host}:\n"
                    + self.printed())
        if "noproc" in self.events:
            return (f"{self.host} has no /proc/net/udp, so pulsepair cannot see which port "
                    f"pulsehub bound there (the server host must run Linux)")
        if self.ended and "folder" not in self.events:
            if self.exit_code == 255 and not self.host.local:
                return f"{hostrun.ssh_failed(str(self.host))}:\n" + self.printed()
            return (f"the commands on {self.host} ended with status {self.exit_code} before "
                    f"starting {self.program_name}:\n" + self.printed())
        return None

    def stop(self, signal_name: str = "TERM") -> None:
        """Asks the program to end (SIGTERM keeps its record; KILL for one
        that does not end on it)."""
        pid, folder = self.events.get("pid"), self.folder
        if pid is None or not pid.isdigit() or folder is None or "status" in self.events:
            return
        self.host.run_script(assignments(pid=pid, folder=folder, signal=signal_name)
                             + script("stop.sh"), SSH_WAIT_S)

    def fetch(self, file_name: str, into: str) -> Optional[str]:
        """Copies file_name from the run's folder; returns an error text or None."""
        if self.folder is None:
            return f"{self.program_name} never started on {self.host}"
        status, data, errors = self.host.run_script(
            assignments(folder=self.folder, file=file_name) + script("fetch.sh"), SSH_WAIT_S)
        if status == 3:
            return f"{self.program_name} left no {file_name} on {self.host}"
        if status != 0:
            return (f"{self.program_name}'s record {file_name} could not be fetched from "
                    f"{self.host} ({' '.join(errors.split()) or f'status {status}'}); it is "
                    f"there in {self.folder}")
        write_new(os.path.join(into, file_name), data)
        return None

    def save_output(self, into: str) -> None:
        write_new(os.path.join(into, f"{self.output_name}.out"), bytes(self.stdout))
        if self.stderr_lines:
            write_new(os.path.join(into, f"{self.output_name}.err"),
                      encoded("".join(line + "\n" for line in self.stderr_lines)))


def wait_until(changed: threading.Condition, deadline: float, condition: Callable[[], bool],
               interruptible: bool = True) -> bool:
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
