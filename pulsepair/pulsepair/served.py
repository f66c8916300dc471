"""A pulsehub that runs already (pulsehub --serve, as a service) as the
server of a measurement: nothing is started or stopped on the server host;
the size of the server's log is noted before the client starts, and the
record that the server completed after that point is what comes home."""

import argparse
import os
import threading
import time
from typing import Dict, List, Optional

from . import hostrun
from .common import LINGER_S, SSH_WAIT_S, Failure, write_new
from .remote import Host, Runner, assignments, script


class ServedHub(Runner):
    """The server side of a measurement against a running pulsehub. It
    stands where a started pulsehub's Runner stands, so that the measurement
    judges and fetches it alike, but it starts no process: it has ended,
    well, before the measurement begins."""

    def __init__(self, host: Host, direction: str, options: argparse.Namespace,
                 changed: threading.Condition, runners: List[Runner]):
        # Runner's own set-up starts a program; none is started here.
        self.host, self.direction, self.changed = host, direction, changed
        self.role, self.program_name, self.output_name = "server", "pulsehub", "pulsehub"
        self.program, self.base = "pulsehub", options.server_dir
        self.stderr_lines: List[str] = []
        self.log = hostrun.log_names(direction)[0]
        self.events: Dict[str, str] = {"folder": options.server_dir, "status": "0"}
        self.ended = True
        self.exit_code: Optional[int] = 0
        self.stdout = bytearray()
        status, out, errors = host.run_script(
            assignments(folder=options.server_dir, file=self.log) + script("size.sh"), SSH_WAIT_S)
        size = out.decode(errors="replace").strip()
        if status != 0 or not size.isdigit():
            raise Failure(self._cannot_read(status, errors))
        self.before = int(size)
        runners.append(self)

    def where(self) -> str:
        return f"pulsehub on {self.host}"

    def printed(self) -> str:
        return f"  (pulsehub runs as a server on {self.host}; what it prints goes to its own log)"

    def setup_failure(self) -> Optional[str]:
        return None

    def stop(self, signal_name: str = "TERM") -> None:
        """Never: the server is not this measurement's to end."""

    def _cannot_read(self, status: Optional[int], errors: str) -> str:
        if status == 4:
            return (f"the running pulsehub's folder {self.folder} cannot be entered on "
                    f"{self.host} (give its working folder with --server-dir, and log in as a "
                    f"user who may read it)")
        said = " ".join(errors.split()) or f"status {status}"
        return f"the running pulsehub's {self.log} cannot be read on {self.host} ({said})"

    def fetch(self, file_name: str, into: str) -> Optional[str]:
        """The record that the server completed since the client started,
        as file_name in `into`; waits for it as long as the server may still
        be sending its end markers. Returns an error text or None."""
        start = max(0, self.before - hostrun.SERVED_LOOKBACK)
        deadline = time.monotonic() + LINGER_S
        while True:
            status, data, errors = self.host.run_script(
                assignments(folder=self.folder, file=file_name, offset=start)
                + script("tail.sh"), SSH_WAIT_S)
            if status not in (0, 3):
                return self._cannot_read(status, errors)
            records = hostrun.served_records(data, self.before - start, self.direction)
            if records or time.monotonic() >= deadline:
                break
            time.sleep(0.5)
        problem = hostrun.served_record_problem(len(records), str(self.host), file_name)
        if problem:
            return problem
        begin, end = records[0]
        write_new(os.path.join(into, file_name), data[begin:end])
        return None

    def save_output(self, into: str) -> None:
        """Nothing: a running server's messages are not this measurement's."""


def running_address(options: argparse.Namespace, server: Host) -> str:
    """Where pulsetap sends to reach the running server."""
    if options.server_address:
        return str(options.server_address)
    family = options.family
    if server.local:
        return "127.0.0.1" if family == 4 else "::1"
    if server.address is not None and hostrun.address_family(server.address) == family:
        return server.address
    raise Failure(f"say which address of {server} the running pulsehub listens on with "
                  f"--server-address ADDRESS")

