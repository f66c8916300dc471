#!/usr/bin/env python3
"""Many download runs in a row against one served pulsehub.

Starts `pulsehub --serve` on 127.0.0.1 and runs pulsetap against it RUNS
times, one after another. Reads the server's peak resident memory (VmHWM)
after the 100th run (or the tenth of the runs, if fewer) and after the last,
checks that the log holds RUNS complete records and nothing else, then stops
the server (SIGTERM, status 143 expected) and prints the figures.

    bench/serve_runs.py --build-dir build            # 1,000 runs, about 20 min
    bench/serve_runs.py --build-dir build --runs 10  # the check alone

Exit status 0 when every run completed, the records are whole and the peak
after the last run is at most --rss-slack-kib above the early one; 1
otherwise; 77 (skipped) when the host name does not resolve to loopback.
"""

from __future__ import annotations

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RECORD = re.compile(
    r"Downloading: \r\n"
    r"Beginning Time: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] \d\d:\d\d:\d\d \d{4}\r\n"
    r"Delay Times: (?:\d+ ){%d}\r\n"
    r"Elapsed Time: \d+ ms\r\n"
    r"Datagrams Sent: %d\r\n"
    r"Bytes Sent: %d\r\n"
)


def peak_kib(pid: int) -> int:
    """The process's peak resident memory so far, in KiB."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError("no VmHWM line")


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=Path, default=Path("build"))
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--count", type=int, default=10, help="payload datagrams a run")
    parser.add_argument("--rss-slack-kib", type=int, default=64)
    args = parser.parse_args()
    if args.runs < 2:
        parser.error("--runs must be at least 2")
    hub = (args.build_dir / "pulsehub").resolve()
    tap = (args.build_dir / "pulsetap").resolve()
    if not socket.gethostbyname(socket.gethostname()).startswith("127."):
        print("serve_runs: skipped: the host name does not resolve to loopback")
        return 77
    early = min(100, max(1, args.runs // 10))
    port = free_port()
    message = "served"
    with tempfile.TemporaryDirectory(prefix="serve-runs.") as work:
        server = subprocess.Popen(
            [str(hub), "--serve", "--max-starts", str(args.runs * 2), "--allow", "127.0.0.0/8",
             str(port), str(args.count), "0", message],
            cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert server.stdout is not None
            server.stdout.readline()  # the port's echo: the socket is bound
            began = time.monotonic()
            failed = 0
            figures = {}
            for n in range(1, args.runs + 1):
                client = subprocess.run([str(tap), str(port), "127.0.0.1"], cwd=work,
                                        capture_output=True, timeout=60)
                if client.stdout != b"Done" or client.returncode != 0:
                    failed += 1
                if n == early:
                    figures[n] = peak_kib(server.pid)
            # The client is done at the first end marker; the server's
            # record is complete after its burst, about a second later.
            log_path = Path(work) / "serverlogdown.txt"
            deadline = time.monotonic() + 10
            while (log_path.read_bytes().count(b"Bytes Sent") < args.runs
                   and time.monotonic() < deadline):
                time.sleep(0.05)
            figures[args.runs] = peak_kib(server.pid)
            seconds = time.monotonic() - began
        finally:
            server.send_signal(signal.SIGTERM)
            try:
                _, err = server.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                _, err = server.communicate()
        log = (Path(work) / "serverlogdown.txt").read_bytes().decode("ascii")
    payload = len(message) + 3
    whole = RECORD.pattern % (args.count, args.count, args.count * payload)
    records = re.findall(whole, log)
    complete = "".join(records) == log
    grew = figures[args.runs] - figures[early]
    print(f"serve_runs: {args.runs} download runs of {args.count} datagrams in {seconds:.1f} s "
          f"({seconds / args.runs * 1000:.0f} ms a run); failed clients: {failed}")
    print(f"serve_runs: records: {len(records)} complete, log "
          f"{'holds nothing else' if complete else 'holds more than complete records'}")
    print(f"serve_runs: server peak RSS after run {early}: {figures[early]} KiB, "
          f"after run {args.runs}: {figures[args.runs]} KiB (grew {grew} KiB)")
    print(f"serve_runs: server status after SIGTERM: {server.returncode}; "
          f"standard error: {err.decode(errors='replace')!r}")
    ok = (failed == 0 and len(records) == args.runs and complete and grew <= args.rss_slack_kib
          and server.returncode == 128 + signal.SIGTERM)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
