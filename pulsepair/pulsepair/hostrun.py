"""How one measurement runs on its hosts, for pulsepair and for the Ansible
mesh role alike: the programs' command lines, the time a run may take and
the sentences that say why a run failed. Pure and self-contained (the role
loads this file by its path), so it imports nothing of pulsepair."""

import ipaddress
import math
import os
import re
import sys
import time
from decimal import Decimal
from typing import List, Optional, Sequence, Tuple

DOWNLOAD, UPLOAD = "download", "upload"
DIRECTIONS = (DOWNLOAD, UPLOAD)
# The receiving side reads datagrams into 4096 bytes; a payload is the
# message, CR LF and a NUL.
MAX_MESSAGE = 4096 - 3
# What pulsehub prints when the address or port it was given is not free.
BIND_REFUSED = "Could not bind name to socket."


def time_limit(count: int, pause_ms: float) -> int:
    """Seconds a measurement may take before its programs are ended.
    Generous: twice the paced sending time, a little per datagram for pause
    0, the end-marker burst and the SSH start-ups."""
    return math.ceil(30 + count * (2 * pause_ms + 0.1) / 1000)


def pause_text(pause_ms: float) -> str:
    """A pause as the programs read it: plain decimals, never an exponent."""
    text = format(Decimal(repr(float(pause_ms))).normalize(), "f")
    return text


def log_names(direction: str) -> Tuple[str, str]:
    """The server's and the client's record of a measurement."""
    suffix = "down" if direction == DOWNLOAD else "up"
    return "serverlog%s.txt" % suffix, "clientlog%s.txt" % suffix


def is_dotted(text: str) -> bool:
    """A dotted IPv4 address, four decimal numbers of 0 to 255."""
    parts = text.split(".")
    # isascii: str.isdigit and int also take other scripts' digits.
    return len(parts) == 4 and all(p.isascii() and p.isdigit() and len(p) <= 3 and int(p) <= 255
                                   for p in parts)


# A zone after an IPv6 address ("fe80::1%eth0"): an interface's name or
# index, never anything a shell or a message could take otherwise.
_ZONE_RE = re.compile(r"[A-Za-z0-9._-]{1,31}")


def ipv6_text(text: str) -> Optional[str]:
    """An IPv6 address (with a zone, if any) in its shortest text, without
    brackets; None when text is no IPv6 address, checked whole."""
    address, percent, zone = text.partition("%")
    if percent and not _ZONE_RE.fullmatch(zone):
        return None
    try:
        shortest = ipaddress.IPv6Address(address).compressed
    except ValueError:
        return None
    return shortest + percent + zone


def address_family(text: str) -> Optional[int]:
    """4 for a dotted IPv4 address, 6 for an IPv6 one, None for anything else."""
    if is_dotted(text):
        return 4
    return 6 if ipv6_text(text) is not None else None


def with_port(address: str, port: object) -> str:
    """address:port as a URL writes it: an IPv6 address in brackets."""
    return ("[%s]:%s" if ":" in address else "%s:%s") % (address, port)


def _family_args(family: int) -> List[str]:
    # IPv4 is the programs' own default: its command lines stay as they were.
    return ["-6"] if family == 6 else []


def _stream(count: int, pause_ms: float, message: str) -> List[str]:
    return [str(count), pause_text(pause_ms), message]


def hub_args(direction: str, count: int, pause_ms: float, message: str, port: int,
             bind: Optional[str] = None, allow: Optional[str] = None,
             verbose: bool = False, family: int = 4) -> List[str]:
    """pulsehub's arguments (after its name): it sends the stream of a
    download, and receives that of an upload; family 6 measures over IPv6."""
    args = _family_args(family) + (["-v"] if verbose else [])
    args += ["-b", bind] if bind else []
    args += ["--allow", allow] if allow else []
    args += ["--", str(port)]
    if direction == DOWNLOAD:
        args += _stream(count, pause_ms, message)
    return args


def serve_args(direction: str, count: int, pause_ms: float, message: str, port: int,
               allow: Sequence[str] = (), bind: Optional[str] = None,
               verbose: bool = False, family: int = 4) -> List[str]:
    """pulsehub's arguments for a server that answers one client after
    another until it is stopped. A served download streams to whoever asks,
    so it is only ever started with the addresses that may ask."""
    if direction == DOWNLOAD and not allow:
        raise ValueError("a served download needs the addresses that may start it")
    args = _family_args(family) + ["--serve"] + (["-v"] if verbose else [])
    args += ["-b", bind] if bind else []
    for address in allow:
        args += ["--allow", address]
    args += ["--", str(port)]
    if direction == DOWNLOAD:
        args += _stream(count, pause_ms, message)
    return args


def tap_args(direction: str, count: int, pause_ms: float, message: str, port: int,
             address: str, bind: Optional[str] = None, verbose: bool = False,
             family: int = 4) -> List[str]:
    """pulsetap's arguments (after its name), towards pulsehub at address:port."""
    args = _family_args(family) + (["-v"] if verbose else [])
    args += ["-b", bind] if bind else []
    args += ["--", str(port), address]
    if direction == UPLOAD:
        args += _stream(count, pause_ms, message)
    return args


# --- a served pulsehub's records ---------------------------------------------

# Each record of a server's log begins with its header line and ends with
# the summary's bytes line (a receiver's ends in a space).
_SERVER_HEADER = {DOWNLOAD: b"Downloading: \r\n", UPLOAD: b"Uploading:\r\n"}
_SERVER_LAST = {DOWNLOAD: re.compile(rb"Bytes Sent: [0-9]+\r\n"),
                UPLOAD: re.compile(rb"Bytes Received: [0-9]+ \r\n")}
# How much of the log before its size at the client's start is read again:
# a served upload writes its header and begin time while it waits, before
# the client is there, and those belong to the client's record.
SERVED_LOOKBACK = 4096


def served_records(data: bytes, before: int, direction: str) -> List[Tuple[int, int]]:
    """Where in data lie the records of a served pulsehub's log that were
    completed after a point: data is the log from some offset on (a
    record's header may lie before `before`, the point's place in data),
    and a record counts when its last line ends after that point. A record
    still being written, or the header of a server waiting for its next
    client, is not one. Returns (start, end) of each, oldest first."""
    header, last = _SERVER_HEADER[direction], _SERVER_LAST[direction]
    starts = [m.start() + (1 if m.group().startswith(b"\n") else 0)
              for m in re.finditer(rb"(?:^|\n)" + re.escape(header), data)]
    done = []
    for start, end in zip(starts, starts[1:] + [len(data)]):
        summary = last.search(data, start, end)
        if summary is not None and summary.end() > before:
            done.append((start, summary.end()))
    return done


def served_record_problem(found: int, host: str, log: str) -> Optional[str]:
    """Why the new records of a served pulsehub (`found` of them) do not
    make one measurement's record; None when they do."""
    if found == 1:
        return None
    if found == 0:
        return "pulsehub on %s completed no record in %s for this measurement" % (host, log)
    return ("pulsehub on %s completed %d records in %s while this measurement ran: another "
            "client measured at the same time, and which record is this one's cannot be "
            "told" % (host, found, log))


def write_new(path: str, data: bytes) -> None:
    """Every file pulsepair and the mesh write: a new file in a folder that
    they made themselves, never one that is already there (nor a link
    planted in its place), written whole."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    with os.fdopen(fd, "wb") as out:
        out.write(data)


def take_served_record(served: str, log: str, pair: str, direction: str, limit: float) -> int:
    """On a mesh host that serves: waits (at most `limit` seconds) for the
    served pulsehub in folder `served` to complete the next record of `log`
    after those taken already, and writes it as `log` into the folder
    `pair`. Each server meets one client at a time and its records come in
    that order, so the next record is this client's. Folders are relative
    to the home folder. Returns the exit status: 0 taken, 3 none came."""
    os.chdir(os.path.expanduser("~"))
    taken_file = os.path.join(served, log + ".taken")
    try:
        with open(taken_file, "rb") as text:
            taken = int(text.read())
    except (OSError, ValueError):
        taken = 0
    deadline = time.monotonic() + limit
    while True:
        try:
            with open(os.path.join(served, log), "rb") as log_file:
                data = log_file.read()
        except FileNotFoundError:
            data = b""
        spans = served_records(data, taken, direction)
        if spans:
            break
        if time.monotonic() >= deadline:
            print("pulsehub completed no record in %s within %s s" % (log, limit))
            return 3
        time.sleep(0.1)
    start, end = spans[0]
    os.makedirs(pair, exist_ok=True)
    write_new(os.path.join(pair, log), data[start:end])
    # The point moves on only once the record is safe in its pair's folder.
    write_new(taken_file + ".new", str(end).encode())
    os.replace(taken_file + ".new", taken_file)
    return 0


# What a mesh host runs, after this module's own text, as "python3 -c":
# the arguments of take_served_record.
TAKE_SERVED_RECORD_MAIN = """
sys.exit(take_served_record(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4],
                            float(sys.argv[5])))
"""


# --- why a run failed: one sentence each, whoever ran it --------------------

def not_found(program: str, host: str) -> str:
    return "%s is not found on %s" % (program, host)


def ssh_failed(host: str) -> str:
    return "ssh to %s failed" % host


def failed_with(program: str, host: str, status: object) -> str:
    return "%s on %s failed with status %s" % (program, host, status)


def over_time(limit: int) -> str:
    return "the time limit of %s s passed" % limit


def bind_failure(host: str, printed: str, port: int) -> Optional[str]:
    """Why pulsehub, which printed `printed`, could not bind; None when its
    output does not say so."""
    if BIND_REFUSED not in printed:
        return None
    if port:
        return ("pulsehub on %s could not bind UDP port %s: it is in use there, or the "
                "address is not one of the host's" % (host, port))
    return "pulsehub on %s could not bind its address (is it one of the host's?)" % host


def no_end_marker(sender: str, receiver: str, wait_s: int) -> str:
    """The sender ended, the receiver saw no end marker: it was stopped."""
    return "%s sent its stream, but %s saw no end marker within %s s" % (sender, receiver, wait_s)


def joined(lead: str, details: Sequence[str]) -> str:
    """lead, then the details that are known, after a colon."""
    kept = [d for d in details if d]
    return lead + (": " + " / ".join(kept) if kept else "")
