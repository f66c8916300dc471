"""What every part of pulsepair shares: its name, its errors, the way it
speaks to the user and the one way it writes a file."""

import os
import re
import sys
from typing import Optional

from .hostrun import write_new as write_new  # the one way pulsepair writes a file

PROG = "pulsepair"
MARK = "@pulsepair"

EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2

BIND_WAIT_S = 20        # pulsehub's port must appear within this, on the host
LINGER_S = 10           # the receiver's grace after the sender has ended
STOP_WAIT_S = 15        # how long a stopped run may take to end and report
SSH_WAIT_S = 30         # a fetch or stop over SSH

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
        self.signo: Optional[int] = None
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
    def escape(match: "re.Match[str]") -> str:
        code = ord(match.group())
        if code >= 0xdc80:
            return f"\\x{code - 0xdc00:02x}"
        return {"\n": "\\n", "\r": "\\r", "\t": "\\t"}.get(match.group(), f"\\x{code:02x}")
    return SHOWN_RE.sub(escape, text)


def say(text: str) -> None:
    """A message on standard error; its lines break where the text does."""
    lines = "\n".join(shown(line) for line in text.split("\n"))
    print(f"{PROG}: {lines}", file=sys.stderr, flush=True)


def encoded(text: str) -> bytes:
    """text as the bytes it came from: argv's undecodable bytes (a message
    that is not UTF-8) travel as they were given."""
    return text.encode("utf-8", "surrogateescape")


def format_number(value: float) -> str:
    return f"{value:g}"


