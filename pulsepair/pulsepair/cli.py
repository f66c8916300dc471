"""pulsepair's command line: the options, the checks each value passes
before anything runs, the measurements it asks for, and the one way out
(entry) that turns every error into a line and an exit status."""

import argparse
import datetime
import math
import os
import signal
import sys
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, TypeVar

from . import hostrun
from .common import (CONTROL_RE, EXIT_FAILED, EXIT_OK, INTERRUPTS, PROG, Stopped, encoded,
                     format_number, say, shown)
from .measurement import Plan, is_dotted, measure, unique_folder
from .output import finish
from .remote import Host, host_parts, stop_all

MAX_MESSAGE = hostrun.MAX_MESSAGE
T = TypeVar("T")

HELP_TAIL = f"""\
SERVER and CLIENT are [user@]host, reached with ssh (no password prompt:
use keys or an agent), or "local" for this machine; a host may be named by
its IPv6 address, bare or in brackets ([user@][2001:db8::2]), which also
makes the measurement IPv6 unless an address option says otherwise. pulsehub runs on SERVER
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


def number_list(kind: str, convert: Callable[[str], T]) -> Callable[[str], List[T]]:
    def parse(text: str) -> List[T]:
        try:
            return [convert(part) for part in text.split(",")]
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid {kind} list: '{text}'")
    return parse


def pause_value(text: str) -> float:
    value = float(text)
    if not (0 <= value < 2 ** 32) or not math.isfinite(value):
        raise ValueError(text)
    return value


def ranged(low: int, high: int) -> Callable[[str], int]:
    """A whole number from low to high inclusive."""
    def convert(text: str) -> int:
        value = int(text)
        if not low <= value <= high:
            raise ValueError(text)
        return value
    return convert


size_value = ranged(0, MAX_MESSAGE)
count_value = ranged(0, 2 ** 31 - 1)
port_value = ranged(0, 65535)


def address_value(text: str) -> str:
    """A dotted IPv4 address, or an IPv6 one (brackets, as in a URL, taken
    off: the programs take the address alone) in its shortest text."""
    if is_dotted(text):
        return text
    bare = text[1:-1] if text.startswith("[") and text.endswith("]") else text
    address = hostrun.ipv6_text(bare)
    if address is None:
        raise ValueError(text)
    return address


def typed(kind: str, convert: Callable[[str], T]) -> Callable[[str], T]:
    def parse(text: str) -> T:
        try:
            return convert(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid {kind}: '{text}'")
    return parse


def add_measurement_options(p: argparse.ArgumentParser) -> None:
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
    p.add_argument("-6", "--ipv6", action="store_true",
                   help="measure over IPv6: both programs get -6 (also when an address "
                        "option or SERVER is an IPv6 address)")
    p.add_argument("-P", "--port", type=typed("port", port_value), default=0,
                   help="pulsehub's UDP port (default: a free port that SERVER chooses)")
    p.add_argument("--server-bind", metavar="ADDRESS", type=typed("address", address_value),
                   help="pulsehub binds this address (its -b option)")
    p.add_argument("--client-bind", metavar="ADDRESS", type=typed("address", address_value),
                   help="pulsetap binds this address (its -b option)")
    p.add_argument("--server-address", metavar="ADDRESS", type=typed("address", address_value),
                   help="pulsetap sends to this address (default: the one pulsehub bound)")
    p.add_argument("--server-running", metavar="PORT", type=typed("port", ranged(1, 65535)),
                   help="pulsehub runs already on SERVER (pulsehub --serve) on this port: start "
                        "only pulsetap, and fetch the record the server added meanwhile")
    p.add_argument("--server-dir", metavar="DIR",
                   help="with --server-running: the running pulsehub's working folder on "
                        "SERVER, which holds its logs (e.g. /var/lib/pulsehub/down)")
    p.add_argument("--time-limit", metavar="SECONDS", type=typed("time limit", int),
                   help="end a measurement after this long (default: 30 s plus twice the "
                        "paced sending time)")


def add_place_options(p: argparse.ArgumentParser) -> None:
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


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG, usage="%(prog)s [options] SERVER CLIENT", allow_abbrev=False,
        description="Run one pulsehub/pulsetap measurement between two hosts over SSH, "
                    "bring both records home and report on them.",
        epilog=HELP_TAIL, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("server", metavar="SERVER", help="host for pulsehub: [user@]host or local")
    p.add_argument("client", metavar="CLIENT", help="host for pulsetap: [user@]host or local")
    add_measurement_options(p)
    add_place_options(p)
    # With an option named like a negative number (-6), argparse would take
    # every such word for an option: "-m -5" would lose its message and
    # "-n -1" its own refusal. Only "-6" itself is the option.
    p._has_negative_number_optionals.clear()
    return p


def command_line_problem(options: argparse.Namespace) -> Optional[str]:
    """The first value of the command line that must not reach a host, a
    file or a command line, as a sentence; None when every one is fine.
    Each is checked whole: a host by its full pattern, every text for
    control characters (a newline would split a script's line, a log's or a
    table's row)."""
    for text in (options.server, options.client):
        if host_parts(text) is None:
            return f"invalid host: '{shown(text)}' (expected [user@]host or local)"
    texts = [("message", options.message), ("--out", options.out),
             ("--remote-dir", options.remote_dir), ("--hub", options.hub),
             ("--tap", options.tap), ("--report", options.report),
             ("--ssh-config", options.ssh_config)]
    texts += [("--ssh-option", option) for option in options.ssh_option]
    texts += [("--server-dir", options.server_dir)]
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
    problem = served_problem(options) or family_of(options)[1]
    if problem:
        return problem
    if options.time_limit is not None and options.time_limit <= 0:
        return f"invalid time limit: '{options.time_limit}'"
    return None


def served_problem(options: argparse.Namespace) -> Optional[str]:
    """What keeps --server-running and --server-dir from going together
    with the rest of the command line; None when nothing does."""
    if options.server_running is None:
        return "--server-dir goes with --server-running" if options.server_dir else None
    if not options.server_dir:
        return "--server-running needs --server-dir, the running pulsehub's working folder"
    if options.port:
        return "give either --port or --server-running"
    if options.server_bind:
        return "--server-bind cannot go with --server-running: the server is bound already"
    if options.direction in ("download", "down") and (options.pauses or options.sizes):
        return ("a running download server streams what it was started with: --pauses and "
                "--sizes go with uploads only")
    return None


def family_of(options: argparse.Namespace) -> Tuple[int, Optional[str]]:
    """The family the programs measure over, and why the command line
    cannot have one (None when it can). IPv6 when -6 asks for it or an
    address option is an IPv6 address; else when SERVER or CLIENT is given
    by its IPv6 address and no address option says otherwise. An address
    option of the other family is refused, never quietly followed."""
    given = [(name, text) for name, text in (("--server-bind", options.server_bind),
                                             ("--client-bind", options.client_bind),
                                             ("--server-address", options.server_address))
             if text is not None]
    families = {hostrun.address_family(text) for _, text in given}
    if options.ipv6 or 6 in families:
        for name, text in given:
            if hostrun.address_family(text) == 4:
                return 6, (f"{name} {text} is an IPv4 address, but the measurement is over "
                           f"IPv6 (-6, or an IPv6 address given)")
        return 6, None
    host_addresses = [(host_parts(h) or ("", None))[1] for h in (options.server, options.client)]
    if not given and any(host_addresses):
        return 6, None
    return 4, None


def plans_of(options: argparse.Namespace) -> List[Plan]:
    """One measurement per pause and message asked for."""
    pauses = options.pauses or [options.pause]
    if options.sizes:
        messages = ["x" * size for size in options.sizes]
    elif options.size is not None:
        messages = ["x" * options.size]
    else:
        messages = [options.message if options.message is not None else "pulse"]
    return [Plan(options.direction, options.count, pause, message)
            for pause in pauses for message in messages]


def run_plans(plans: Sequence[Plan], server: Host, client: Host, options: argparse.Namespace,
              parent: str, sweep: bool, stamp: str) -> List[Dict[str, Any]]:
    """Measures each plan in turn until one is stopped or nothing could run."""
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
    return summaries


def main(argv: List[str], version: str) -> int:
    if argv == ["--version"]:
        print(f"{PROG} {version}")
        return EXIT_OK
    signal.signal(signal.SIGINT, INTERRUPTS.handle)
    signal.signal(signal.SIGTERM, INTERRUPTS.handle)
    p = parser()
    options = p.parse_args(argv)
    problem = command_line_problem(options)
    if problem:
        p.error(problem)
    options.family = family_of(options)[0]
    server, client = Host(options.server, options), Host(options.client, options)
    options.direction = {"down": "download", "up": "upload"}.get(options.direction,
                                                                  options.direction)
    plans = plans_of(options)
    sweep = bool(options.pauses or options.sizes)
    parent = os.path.abspath(options.out)
    if os.path.lexists(parent) and not os.path.isdir(parent):
        say(f"--out {parent}: it is not a folder, so no measurement folder can be made in it")
        return EXIT_FAILED
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    if sweep:
        parent, _ = unique_folder(parent, f"sweep-{'down' if plans[0].download else 'up'}-{stamp}")
    summaries = run_plans(plans, server, client, options, parent, sweep, stamp)
    return finish(options, sweep, parent, summaries, INTERRUPTS.signo)


def entry(argv: List[str], version: str = "(version unknown)") -> int:
    """main with every way out made plain: one line, never a traceback."""
    # A closed standard output or error: the results still go to the
    # folder, and what would have been printed goes nowhere.
    if sys.stdout is None:
        sys.stdout = open(os.devnull, "w")
    if sys.stderr is None:
        sys.stderr = open(os.devnull, "w")
    try:
        return main(argv, version)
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
