"""How one measurement runs on its hosts, for pulsepair and for the Ansible
mesh role alike: the programs' command lines, the time a run may take and
the sentences that say why a run failed. Pure and self-contained (the role
loads this file by its path), so it imports nothing of pulsepair."""

import math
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


def _stream(count: int, pause_ms: float, message: str) -> List[str]:
    return [str(count), pause_text(pause_ms), message]


def hub_args(direction: str, count: int, pause_ms: float, message: str, port: int,
             bind: Optional[str] = None, allow: Optional[str] = None,
             verbose: bool = False) -> List[str]:
    """pulsehub's arguments (after its name): it sends the stream of a
    download, and receives that of an upload."""
    args = ["-v"] if verbose else []
    args += ["-b", bind] if bind else []
    args += ["--allow", allow] if allow else []
    args += ["--", str(port)]
    if direction == DOWNLOAD:
        args += _stream(count, pause_ms, message)
    return args


def tap_args(direction: str, count: int, pause_ms: float, message: str, port: int,
             address: str, bind: Optional[str] = None, verbose: bool = False) -> List[str]:
    """pulsetap's arguments (after its name), towards pulsehub at address:port."""
    args = ["-v"] if verbose else []
    args += ["-b", bind] if bind else []
    args += ["--", str(port), address]
    if direction == UPLOAD:
        args += _stream(count, pause_ms, message)
    return args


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
