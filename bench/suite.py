#!/usr/bin/env python3
"""The benchmark suite: how well pulsetap and pulsehub do their job, side by
side with the limit of this machine (bare loops) and with iperf3.

Absolute figures on a shared machine are noise; ratios measured in the same
run, paired round by round, are not. Every comparison therefore runs its
contenders back to back within one round and reports the median over rounds.

All traffic stays on the loopback interface of a private network namespace
(when one can be made), so that the suite neither sees nor disturbs anyone
else's datagrams. Every process is started here, waited for with a bound,
and ended by its own pid if it overstays.

    suite.py --build-dir BUILD [--tiny] [--rounds N] [--out FILE]
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MESSAGE = "x" * 13  # 13 characters + CR LF + NUL: 16-byte datagrams
DATAGRAM = 16
BIG_QUEUE = 4 * 1024 * 1024
IPV6 = ("-6", "--bind", "::1")  # the programs' options for a run over ::1

# The tools each part runs besides this build's programs, and those every
# run needs (the queue the system grants, the private network); without one
# a part would end the suite half-way with a traceback.
TOOLS = {"sending": ("iperf3",), "receiving": ("iperf3",), "pacing": ("iperf3",),
         "memory": ("iperf3",), "cost": ("valgrind",), "cost6": ("valgrind",), "verbose": ("valgrind",),
         "trace": ("valgrind",)}
ALWAYS = ("ss", "ip")
SKIPPED = 77  # CTest's SKIP_RETURN_CODE for the suite's test

FULL = dict(rounds=5, send_rounds=9, send_count=200_000, receive_count=200_000,
            sweep_count=20_000, sweep_rates=[5_000, 10_000, 25_000, 50_000, 100_000, 200_000, 400_000, 0],
            pacing_count=2_000, pauses=[1, 2, 10], cost_counts=(10_000, 100_000),
            cost_feed_rate=20_000, memory_counts=[1_000, 100_000, 1_000_000], idle_s=3.0,
            report_delays=10_000_000, report_huge_delays=1_000_000_000, report_scale_delays=10_000_000,
            trace_wire=True)
TINY = dict(rounds=1, send_rounds=1, send_count=2_000, receive_count=2_000,
            sweep_count=1_000, sweep_rates=[0],
            pacing_count=20, pauses=[1, 10], cost_counts=(200, 1_200),
            cost_feed_rate=5_000, memory_counts=[100, 1_000], idle_s=0.3,
            report_delays=1_000, report_huge_delays=100_000, report_scale_delays=1_000, trace_wire=False)


class Suite:
    def __init__(self, build, config, work):
        self.build = build
        self.config = config
        self.work = work
        self.port = 41000
        self.address = socket.gethostbyname(socket.gethostname())
        self.rows = []  # (comparison, measure, ours, bare, iperf3, ratio, goal, verdict)
        self.notes = []
        self.started = []
        with open("/proc/loadavg") as f:
            self.load_at_start = " ".join(f.read().split()[:3])

    # -- processes -------------------------------------------------------

    def tool(self, name):
        return os.path.join(self.build, "bench", name) if name.startswith(("bare_", "lib")) \
            else os.path.join(self.build, name)

    def next_port(self):
        self.port += 1
        return self.port

    def start(self, argv, tag, env=None):
        """Starts a process in its own folder with its output in files."""
        folder = tempfile.mkdtemp(prefix=tag + "-", dir=self.work)
        out = open(os.path.join(folder, "stdout"), "w")
        err = open(os.path.join(folder, "stderr"), "w")
        # Its own process group, so that ending it also ends what a launcher
        # (valgrind, the peak-memory launcher) started for it.
        proc = subprocess.Popen(argv, cwd=folder, stdout=out, stderr=err,
                                stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        out.close()
        err.close()
        proc.folder = folder
        proc.rusage = None
        self.started.append(proc)
        return proc

    @staticmethod
    def end(proc):
        """Ends a process that overstays, with whatever it started itself."""
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def end_all(self):
        """After a failure: ends every process of the suite that still runs."""
        for proc in self.started:
            if proc.returncode is None:
                self.end(proc)
                try:
                    os.waitpid(proc.pid, 0)
                except ChildProcessError:
                    pass
                proc.returncode = -signal.SIGKILL

    @staticmethod
    def read(proc, name="stdout"):
        with open(os.path.join(proc.folder, name), errors="replace") as f:
            return f.read()

    def finish(self, proc, timeout):
        """Waits at most `timeout` s; a process that overstays is killed by pid."""
        deadline = time.monotonic() + timeout
        while True:
            pid, status, rusage = os.wait4(proc.pid, os.WNOHANG)
            if pid == proc.pid:
                proc.returncode = os.waitstatus_to_exitcode(status)
                proc.rusage = rusage
                return proc
            if time.monotonic() > deadline:
                self.end(proc)
                _, status, rusage = os.wait4(proc.pid, 0)
                proc.returncode = os.waitstatus_to_exitcode(status)
                proc.rusage = rusage
                raise RuntimeError(f"{proc.args[0]} did not finish within {timeout} s")
            time.sleep(0.005)

    def wait_ready(self, proc, timeout=10):
        deadline = time.monotonic() + timeout
        while "ready" not in self.read(proc):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{proc.args[0]} did not become ready: {self.read(proc, 'stderr')}")
            time.sleep(0.005)

    def wait_bound(self, proc, port, timeout=15):
        """Waits until a UDP socket holds `port` (pulsehub says nothing when it is)."""
        needle = f":{port:04X} "
        deadline = time.monotonic() + timeout
        while True:
            for table in ("/proc/net/udp", "/proc/net/udp6"):
                with open(table) as f:
                    if any(line.split()[1].endswith(needle.strip()) for line in f.readlines()[1:]):
                        return
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{proc.args[0]} did not bind port {port}")
            time.sleep(0.005)

    @staticmethod
    def values(text):
        found = {}
        for token in text.split():
            if "=" in token:
                key, value = token.split("=", 1)
                try:
                    found[key] = float(value)
                except ValueError:
                    found[key] = value
        return found

    @staticmethod
    def log_count(proc, name, label):
        with open(os.path.join(proc.folder, name), "rb") as f:
            text = f.read().decode(errors="replace")
        for line in text.splitlines():
            if line.startswith(label):
                return int(line[len(label):].split()[0])
        raise RuntimeError(f"no '{label}' in {name}")

    # -- CPU of a running sender -------------------------------------------

    @staticmethod
    def cpu_samples(pid, samples, stop):
        """Samples (monotonic ns, on-CPU ns) of `pid` until it ends."""
        path = f"/proc/{pid}/schedstat"
        while not stop.is_set():
            try:
                with open(path) as f:
                    cpu = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                return
            samples.append((time.monotonic_ns(), cpu))
            time.sleep(0.01)

    def watch_cpu(self, proc):
        samples, stop = [], threading.Event()
        thread = threading.Thread(target=self.cpu_samples, args=(proc.pid, samples, stop))
        thread.start()
        return samples, stop, thread

    @staticmethod
    def cpu_share(samples, first_ns, last_ns):
        """Share of one core that the sender used between two arrivals."""
        inside = [s for s in samples if first_ns <= s[0] <= last_ns]
        if len(inside) < 2 or inside[-1][0] == inside[0][0]:
            return float("nan")
        return (inside[-1][1] - inside[0][1]) / (inside[-1][0] - inside[0][0])

    # -- peers ----------------------------------------------------------------

    def iperf3(self, count, rate_bps, timeout=120, observe=None, wrap=()):
        """One iperf3 UDP run of `count` 16-byte datagrams; returns the client's
        end summary and the client process (for its rusage)."""
        port = self.next_port()
        server = self.start(["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(port), "-J"],
                            "iperf3-server")
        time.sleep(0.05)
        self.wait_bound_tcp(server, port)
        observer = None
        if observe is not None:
            observer = self.start([self.tool("bare_receive"), str(port), "--capture",
                                   "--size", str(DATAGRAM), "--expect", str(count),
                                   "--pause-ms", str(observe), "--idle-ms", "3000"], "observer")
            self.wait_ready(observer)
        client = self.start([*wrap, "iperf3", "-c", "127.0.0.1", "-B", "127.0.0.1", "-p", str(port),
                             "-u", "-b", str(rate_bps), "-l", str(DATAGRAM), "-k", str(count),
                             "-J"], "iperf3-client")
        watch = self.watch_cpu(client) if observe is not None else None
        self.finish(client, timeout)
        if watch:
            watch[1].set()
            watch[2].join()
        self.finish(server, 15)
        summary = json.loads(self.read(client))["end"]["sum"]
        seen = None
        if observer is not None:
            self.finish(observer, 15)
            seen = self.values(self.read(observer))
            seen["cpu"] = self.cpu_share(watch[0], seen.get("first_ns", 0), seen.get("last_ns", 0))
        return summary, client, seen

    def wait_bound_tcp(self, proc, port, timeout=10):
        needle = f":{port:04X}"
        deadline = time.monotonic() + timeout
        while True:
            with open("/proc/net/tcp") as f:
                if any(line.split()[1].endswith(needle) and line.split()[3] == "0A"
                       for line in f.readlines()[1:]):
                    return
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("iperf3 server did not listen")
            time.sleep(0.005)

    def counting_receiver(self, port, queue, extra=(), ipv6=False):
        receiver = self.start([self.tool("bare_receive"), str(port), "--rcvbuf", str(queue),
                               "--idle-ms", "3000", *extra, *(["--ipv6"] if ipv6 else [])],
                              "receiver")
        self.wait_ready(receiver)
        return receiver

    def bare_send(self, port, count, *extra, timeout=120, wrap=(), ipv6=False):
        sender = self.start([*wrap, self.tool("bare_send"), "::1" if ipv6 else "127.0.0.1",
                             str(port), str(count), *[str(x) for x in extra]], "bare-send")
        self.finish(sender, timeout)
        return self.values(self.read(sender)), sender

    def pulsetap(self, port, count, pause, wrap=(), env=None, options=(), ipv6=False):
        if ipv6:
            # Over ::1 the address is named: the namespace's host name has
            # no IPv6 address.
            options, server = (*IPV6, *options), "::1"
        else:
            server = self.address
        return self.start([*wrap, self.tool("pulsetap"), *options, str(port), server,
                           str(count), str(pause), MESSAGE], "pulsetap", env=env)

    def pulsehub(self, port, wrap=(), env=None, options=(), ipv6=False):
        if ipv6:
            options = (*IPV6, *options)
        proc = self.start([*wrap, self.tool("pulsehub"), *options, str(port)], "pulsehub", env=env)
        self.wait_bound(proc, port, timeout=30 if wrap else 15)
        return proc

    # -- 1. sending at pause 0 ----------------------------------------------

    @staticmethod
    def cpu_seconds(proc):
        return proc.rusage.ru_utime + proc.rusage.ru_stime

    def sending(self):
        """Each sender times its own payload phase (pulsetap's record has its
        elapsed time; bare_send and iperf3 report theirs), so a receiver that
        is scheduled late cannot blur the figure. Datagrams per CPU-second
        of the sender are shown too: on a loaded machine they hold still
        where the wall-clock rate follows the load."""
        n = self.config["send_count"]
        names = ("pulsetap", "bare", "iperf3")
        rate = {w: [] for w in names}
        per_cpu = {w: [] for w in names}
        ratio = {w: [] for w in names}
        ratio_cpu = {w: [] for w in names}
        # A round takes well under a second per sender, short enough for a
        # burst of someone else's load to sway it: more rounds than elsewhere.
        rounds = max(self.config["send_rounds"], self.config["rounds"])
        for round_number in range(rounds):
            found = {}
            # Alternating order, so that a drift in the load favours no one.
            order = names if round_number % 2 == 0 else tuple(reversed(names))
            for who in order:
                if who == "iperf3":
                    summary, client, _ = self.iperf3(n, 0)
                    found[who] = (summary["packets"] / summary["seconds"],
                                  n / self.cpu_seconds(client))
                    continue
                port = self.next_port()
                receiver = self.counting_receiver(port, BIG_QUEUE)
                if who == "bare":
                    seen, sender = self.bare_send(port, n)
                    seconds = seen["seconds"]
                else:
                    sender = self.finish(self.pulsetap(port, n, 0), 60)
                    sent = self.log_count(sender, "clientlogup.txt", "Datagrams Sent: ")
                    if sent != n:
                        raise RuntimeError(f"pulsetap sent {sent} of {n}")
                    seconds = max(self.log_count(sender, "clientlogup.txt", "Elapsed Time: "), 1) / 1000
                self.finish(receiver, 30)
                found[who] = (n / seconds, n / self.cpu_seconds(sender))
            for who in names:
                rate[who].append(found[who][0])
                per_cpu[who].append(found[who][1])
                ratio[who].append(found[who][0] / found["bare"][0])
                ratio_cpu[who].append(found[who][1] / found["bare"][1])
        med = statistics.median
        self.rows.append(("1 sending, pause 0", f"datagrams/s, {n} x 16 B, {rounds} rounds",
                          f"{med(rate['pulsetap']):,.0f}", f"{med(rate['bare']):,.0f}",
                          f"{med(rate['iperf3']):,.0f} ({med(ratio['iperf3']):.2f})",
                          f"{med(ratio['pulsetap']):.2f}", ">= 0.90",
                          med(ratio["pulsetap"]) >= 0.9))
        self.rows.append(("1 sending, pause 0", "datagrams per CPU-second of the sender",
                          f"{med(per_cpu['pulsetap']):,.0f}", f"{med(per_cpu['bare']):,.0f}",
                          f"{med(per_cpu['iperf3']):,.0f} ({med(ratio_cpu['iperf3']):.2f})",
                          f"{med(ratio_cpu['pulsetap']):.2f}", "", None))

    # -- 2. receiving at full blast ------------------------------------------

    def receive_once(self, who, n, rate):
        """Fraction of `n` datagrams that `who` kept, fed at `rate` (0: full blast)."""
        feed = ["--rate", rate] if rate else []
        port = self.next_port()
        if who == "iperf3":
            rate_bps = rate * DATAGRAM * 8 if rate else 0
            summary, _, _ = self.iperf3(n, rate_bps)
            return (summary["packets"] - summary["lost_packets"]) / n
        if who == "pulsehub":
            hub = self.pulsehub(port)
            self.bare_send(port, n, *feed)
            self.finish(hub, 30)
            return self.log_count(hub, "serverlogup.txt", "Datagrams received: ") / n
        queue = 0 if who == "bare" else BIG_QUEUE
        receiver = self.counting_receiver(port, queue)
        self.bare_send(port, n, *feed)
        seen = self.values(self.read(self.finish(receiver, 30)))
        if who == "bare":
            self.default_queue = int(seen["rcvbuf"])
        return seen["received"] / n

    def receiving(self):
        n = self.config["receive_count"]
        whos = ["pulsehub", "bare", "bare-4MiB", "iperf3"]
        kept = {w: [] for w in whos}
        for _ in range(self.config["rounds"]):
            for who in whos:
                kept[who].append(self.receive_once(who, n, 0))
        median = {w: statistics.median(kept[w]) for w in whos}
        ahead = all(median["pulsehub"] >= median[w] for w in ("bare", "iperf3"))
        self.rows.append(("2 receiving, full blast", f"fraction kept of {n}",
                          f"{median['pulsehub']:.4f}",
                          f"{median['bare']:.4f} (4 MiB queue: {median['bare-4MiB']:.4f})",
                          f"{median['iperf3']:.4f}", f"{median['pulsehub'] / median['bare']:.2f}",
                          ">= 0.99, ahead of peers", median["pulsehub"] >= 0.99 and ahead))

        # The highest feed rate each receiver keeps whole (one pass).
        best = {}
        m = self.config["sweep_count"]
        for who in whos:
            best[who] = "none"
            for rate in self.config["sweep_rates"]:
                if self.receive_once(who, m, rate) < 1.0:
                    break
                best[who] = "full blast" if rate == 0 else f"{rate:,}/s"
        self.rows.append(("2 receiving, lossless", f"highest feed rate kept whole, {m} sent",
                          best["pulsehub"], f"{best['bare']} (4 MiB queue: {best['bare-4MiB']})",
                          best["iperf3"], "", "", None))

    # -- 3. pacing ------------------------------------------------------------

    def priority(self):
        """With pacing_priority set, every paced sender runs with a real-time
        priority (root only): a diagnostic that takes the other load of a
        shared machine out of the spacing, so that what remains is the
        sender's own precision. Never part of a plain run."""
        return ["chrt", "-f", "1"] if self.config.get("pacing_priority") else []

    def pacing(self):
        n = self.config["pacing_count"]
        for pause in self.config["pauses"]:
            found = {}
            for who in ("pulsetap", "bare"):
                port = self.next_port()
                observer = self.start([self.tool("bare_receive"), str(port), "--stamps",
                                       "--pause-ms", str(pause), "--expect", str(n),
                                       "--idle-ms", "3000"], "observer")
                self.wait_ready(observer)
                if who == "pulsetap":
                    sender = self.pulsetap(port, n, pause, wrap=self.priority())
                else:
                    sender = self.start([*self.priority(), self.tool("bare_send"), "127.0.0.1",
                                         str(port), str(n), "--pause-ms", str(pause)], "bare-send")
                samples, stop, thread = self.watch_cpu(sender)
                self.finish(sender, n * pause / 1000 * 3 + 30)
                stop.set()
                thread.join()
                seen = self.values(self.read(self.finish(observer, 15)))
                seen["cpu"] = self.cpu_share(samples, seen["first_ns"], seen["last_ns"])
                found[who] = seen
            _, _, found["iperf3"] = self.iperf3(n, int(DATAGRAM * 8 * 1000 / pause),
                                                timeout=n * pause / 1000 * 3 + 30, observe=pause,
                                                wrap=self.priority())
            for key, label in (("err_mean_us", "mean"), ("err_p50_us", "p50"),
                               ("err_p99_us", "p99"), ("err_max_us", "max")):
                goal, verdict = "", None
                if pause == 1 and key == "err_mean_us":
                    goal, verdict = "<= 20 us", abs(found["pulsetap"][key]) <= 20
                if pause == 1 and key == "err_p99_us":
                    goal, verdict = "<= 200 us", found["pulsetap"][key] <= 200
                self.rows.append((f"3 pacing, pause {pause} ms", f"spacing - pause, {label} (us)",
                                  f"{found['pulsetap'][key]:+.1f}", f"{found['bare'][key]:+.1f}",
                                  f"{found['iperf3'][key]:+.1f}", "", goal, verdict))
            goal, verdict = "", None
            if pause == 1:
                goal, verdict = "<= 15 %", found["pulsetap"]["cpu"] <= 0.15
            if pause == 10:
                goal, verdict = "<= 2 %", found["pulsetap"]["cpu"] <= 0.02
            self.rows.append((f"3 pacing, pause {pause} ms", "sender CPU, share of a core",
                              f"{found['pulsetap']['cpu']:.1%}", f"{found['bare']['cpu']:.1%}",
                              f"{found['iperf3']['cpu']:.1%}", "", goal, verdict))
            if any(found[w]["received"] != n for w in found):
                self.notes.append(f"pacing {pause} ms: datagrams seen "
                                  + ", ".join(f"{w} {int(found[w]['received'])}" for w in found))

    # -- 4. cost per datagram -------------------------------------------------

    def collected(self, proc):
        for line in self.read(proc, "stderr").splitlines():
            if "Collected :" in line:
                return int(line.split(":")[-1])
        raise RuntimeError(f"no callgrind total: {self.read(proc, 'stderr')[-500:]}")

    def callgrind(self, run, count):
        """User-space instructions of one sending run under callgrind."""
        out = os.path.join(self.work, f"callgrind.{self.next_port()}")
        return self.collected(run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"],
                                  count))

    def loop_costs(self, ipv6):
        """User instructions per datagram of the send and receive loops of
        pulsetap, pulsehub and the bare loops, over 127.0.0.1 or ::1."""
        small, large = self.config["cost_counts"]
        rate = self.config["cost_feed_rate"]
        per = {}

        def sending(program):
            def run(wrap, count):
                port = self.next_port()
                receiver = self.counting_receiver(port, BIG_QUEUE, ipv6=ipv6)
                if program == "pulsetap":
                    proc = self.pulsetap(port, count, 0, wrap=wrap, ipv6=ipv6)
                else:
                    proc = self.start([*wrap, self.tool("bare_send"), "::1" if ipv6 else "127.0.0.1",
                                       str(port), str(count), "--markers", "1"], "bare-send")
                self.finish(proc, 600)
                self.finish(receiver, 30)
                return proc
            return run

        for program in ("pulsetap", "bare_send"):
            a = self.callgrind(sending(program), small)
            b = self.callgrind(sending(program), large)
            per[program] = (b - a) / (large - small)

        # A receiver under callgrind is slow, so it is fed at a moderate rate;
        # the datagrams it handled, not those sent, divide the difference.
        for program in ("pulsehub", "bare_receive"):
            results = []
            for count in (small, large):
                port = self.next_port()
                wrap = ["valgrind", "--tool=callgrind",
                        f"--callgrind-out-file={self.work}/callgrind.{port}"]
                if program == "pulsehub":
                    proc = self.pulsehub(port, wrap=wrap, ipv6=ipv6)
                else:
                    proc = self.start([*wrap, self.tool("bare_receive"), str(port), "--rcvbuf",
                                       str(BIG_QUEUE), "--idle-ms", "3000",
                                       *(["--ipv6"] if ipv6 else [])], "receiver")
                    self.wait_ready(proc, timeout=30)
                self.bare_send(port, count, "--rate", rate, timeout=600, ipv6=ipv6)
                self.finish(proc, 600)
                if program == "pulsehub":
                    handled = self.log_count(proc, "serverlogup.txt", "Datagrams received: ")
                else:
                    handled = int(self.values(self.read(proc))["received"])
                results.append((self.collected(proc), handled))
            (a, na), (b, nb) = results
            per[program] = (b - a) / (nb - na) if nb != na else float("nan")
        return per

    def loop_rows(self, per, over):
        for loop, ours, bare in (("send", "pulsetap", "bare_send"),
                                 ("receive", "pulsehub", "bare_receive")):
            self.rows.append((f"4 cost, {loop} loop{over}", "user instructions per datagram",
                              f"{per[ours]:.0f}", f"{per[bare]:.0f}", "",
                              f"+{per[ours] - per[bare]:.0f}", "a few hundred",
                              per[ours] - per[bare] <= 500))

    def cost(self):
        small, large = self.config["cost_counts"]
        self.loop_rows(self.loop_costs(ipv6=False), "")

        allocations = {}
        library = os.path.join(self.build, "bench", "liballoc_count.so")
        env = dict(os.environ, LD_PRELOAD=library)
        for program in ("pulsetap", "pulsehub"):
            counts = []
            for count in (small, large):
                port = self.next_port()
                if program == "pulsetap":
                    receiver = self.counting_receiver(port, BIG_QUEUE)
                    proc = self.finish(self.pulsetap(port, count, 0, env=env), 120)
                    self.finish(receiver, 30)
                else:
                    proc = self.pulsehub(port, env=env)
                    self.bare_send(port, count)
                    self.finish(proc, 30)
                counts.append(int(self.values(self.read(proc, "stderr"))["allocations"]))
            allocations[program] = counts

        for program, (a, b) in allocations.items():
            self.rows.append((f"4 cost, {program}", f"heap allocations, {small} vs {large} datagrams",
                              f"{a} vs {b}", "", "", "", "no growth", a == b))

    def cost6(self):
        """The send and receive loops over ::1 (-6), beside their rows over
        127.0.0.1: the IPv6 path costs no more a datagram than the IPv4 one,
        and choosing the family costs the IPv4 loops nothing."""
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
                probe.bind(("::1", 0))
        except OSError as error:
            self.notes.append(f"cost over ::1 not measured: no ::1 here ({error})")
            return
        self.loop_rows(self.loop_costs(ipv6=True), " over ::1 (-6)")

    # -- 1b/2b. sending and receiving over ::1 -----------------------------------

    def rates6(self):
        """The sending rate at pause 0 and the fraction kept at full blast
        over ::1 (-6), beside the same runs over 127.0.0.1 in the same
        rounds (alternating which family goes first), so that the load of
        the moment weighs on both alike: the IPv6 path keeps the IPv4
        path's pace."""
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
                probe.bind(("::1", 0))
        except OSError as error:
            self.notes.append(f"rates over ::1 not measured: no ::1 here ({error})")
            return
        n_send, n_receive = self.config["send_count"], self.config["receive_count"]
        rate = {4: [], 6: []}
        kept = {4: [], 6: []}
        for round_number in range(self.config["rounds"]):
            for family in ((4, 6) if round_number % 2 == 0 else (6, 4)):
                ipv6 = family == 6
                port = self.next_port()
                receiver = self.counting_receiver(port, BIG_QUEUE, ipv6=ipv6)
                sender = self.finish(self.pulsetap(port, n_send, 0, ipv6=ipv6), 60)
                self.finish(receiver, 30)
                sent = self.log_count(sender, "clientlogup.txt", "Datagrams Sent: ")
                if sent != n_send:
                    raise RuntimeError(f"pulsetap sent {sent} of {n_send} over IPv{family}")
                seconds = max(self.log_count(sender, "clientlogup.txt", "Elapsed Time: "), 1) / 1000
                rate[family].append(n_send / seconds)
                port = self.next_port()
                hub = self.pulsehub(port, ipv6=ipv6)
                self.bare_send(port, n_receive, ipv6=ipv6)
                self.finish(hub, 30)
                kept[family].append(self.log_count(hub, "serverlogup.txt", "Datagrams received: ") / n_receive)
        med = statistics.median
        ratio = med(rate[6]) / med(rate[4])
        self.rows.append(("1 sending, pause 0, over ::1",
                          f"pulsetap -6, datagrams/s, {n_send} x 16 B (127.0.0.1 in the same rounds: "
                          f"{med(rate[4]):,.0f})",
                          f"{med(rate[6]):,.0f}", "", "", f"{ratio:.2f} of IPv4", ">= 0.90 of IPv4",
                          ratio >= 0.9))
        self.rows.append(("2 receiving, full blast, over ::1",
                          f"pulsehub -6, fraction kept of {n_receive} (127.0.0.1: {med(kept[4]):.4f})",
                          f"{med(kept[6]):.4f}", "", "", "", ">= 0.99", med(kept[6]) >= 0.99))

    # -- 4b. the cost of --verbose ----------------------------------------------

    def verbose(self):
        """What --verbose adds to each loop, per datagram: callgrind's user
        instructions with the option and without, each over two run lengths
        so that set-up and the reports themselves (a line every 10 s into a
        file, as from a script) cancel out. The loops only compare the tick
        they read anyway with the next report's, so the goal is a handful."""
        small, large = self.config["cost_counts"]
        rate = self.config["cost_feed_rate"]
        per = {}
        for flag in ((), ("-v",)):
            def sending(wrap, count):
                port = self.next_port()
                receiver = self.counting_receiver(port, BIG_QUEUE)
                proc = self.start([*wrap, self.tool("pulsetap"), *flag, str(port), self.address,
                                   str(count), "0", MESSAGE], "pulsetap")
                self.finish(proc, 600)
                self.finish(receiver, 30)
                return proc
            per[("send", flag)] = (self.callgrind(sending, large) -
                                   self.callgrind(sending, small)) / (large - small)
            results = []
            for count in (small, large):
                port = self.next_port()
                wrap = ["valgrind", "--tool=callgrind",
                        f"--callgrind-out-file={self.work}/callgrind.{port}"]
                proc = self.start([*wrap, self.tool("pulsehub"), *flag, str(port)], "pulsehub")
                self.wait_bound(proc, port, timeout=30)
                self.bare_send(port, count, "--rate", rate, timeout=600)
                self.finish(proc, 600)
                results.append((self.collected(proc),
                                self.log_count(proc, "serverlogup.txt", "Datagrams received: ")))
            (a, na), (b, nb) = results
            per[("receive", flag)] = (b - a) / (nb - na) if nb != na else float("nan")
        for loop, program in (("send", "pulsetap"), ("receive", "pulsehub")):
            on, off = per[(loop, ("-v",))], per[(loop, ())]
            self.rows.append((f"4 cost, {loop} loop with --verbose",
                              "user instructions per datagram, with -v (without)",
                              f"{on:.0f} ({off:.0f})", "", "", f"+{on - off:.0f}",
                              "a handful", on - off <= 20))

    # -- 5. idle and memory -----------------------------------------------------

    @staticmethod
    def sched(pid):
        with open(f"/proc/{pid}/schedstat") as f:
            cpu = int(f.read().split()[0])
        switches = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    switches += int(line.split()[1])
        return time.monotonic_ns(), cpu, switches

    def idle(self):
        port = self.next_port()
        hub = self.pulsehub(port)
        time.sleep(0.2)
        t0, cpu0, sw0 = self.sched(hub.pid)
        time.sleep(self.config["idle_s"])
        t1, cpu1, sw1 = self.sched(hub.pid)
        self.bare_send(port, 0, "--markers", 3)
        self.finish(hub, 15)
        share = (cpu1 - cpu0) / (t1 - t0)
        self.rows.append(("5 idle receiver", f"pulsehub blocked {self.config['idle_s']} s: "
                          "CPU, wake-ups", f"{share:.3%}, {sw1 - sw0}", "", "", "",
                          "0, none", sw1 == sw0))

    def peak(self, tag):
        """A launcher that records the peak resident memory of what it runs."""
        path = os.path.join(self.work, f"rss.{tag}.{self.next_port()}")
        return [self.tool("bare_peak_rss"), path], path

    @staticmethod
    def peak_kib(path):
        with open(path) as f:
            return int(f.read())

    def memory(self):
        peaks = {"pulsetap": [], "pulsehub": [], "bare_send": [], "iperf3": []}
        counts = self.config["memory_counts"]
        for count in counts:
            port = self.next_port()
            receiver = self.counting_receiver(port, BIG_QUEUE)
            wrap, path = self.peak("pulsetap")
            self.finish(self.pulsetap(port, count, 0, wrap=wrap), 120)
            self.finish(receiver, 30)
            peaks["pulsetap"].append(self.peak_kib(path))

            port = self.next_port()
            wrap, path = self.peak("pulsehub")
            hub = self.pulsehub(port, wrap=wrap)
            wrap_send, path_send = self.peak("bare_send")
            self.bare_send(port, count, wrap=wrap_send)
            self.finish(hub, 30)
            peaks["pulsehub"].append(self.peak_kib(path))
            peaks["bare_send"].append(self.peak_kib(path_send))

            wrap, path = self.peak("iperf3")
            self.iperf3(count, 0, wrap=wrap)
            peaks["iperf3"].append(self.peak_kib(path))

        def mib(values):
            return " / ".join(f"{v / 1024:.1f}" for v in values)

        for program in ("pulsetap", "pulsehub"):
            values = peaks[program]
            flat = max(values) - min(values) <= 256  # KiB: page-level noise only
            self.rows.append((f"5 memory, {program}",
                              "peak RSS MiB at " + " / ".join(f"{c:,}" for c in counts),
                              mib(values), mib(peaks["bare_send"]), mib(peaks["iperf3"]),
                              f"{max(values) / max(peaks['bare_send']):.2f}",
                              "flat, <= 2.5 MiB", flat and max(values) <= 2.5 * 1024))

    # -- 6. the report tool ---------------------------------------------------

    def report_tool(self):
        """The report tool on a pair of records of 10^7 delays, timed against
        `wc -w` on the same files (goal: within 2x, as text and as JSON, in at
        most 16 MiB), by the tool's own benchmark."""
        bench = os.path.join(self.build, "bench", "report", "bench_report")
        tool = os.path.join(self.build, "pulsereport", "pulsereport")
        count = self.config["report_delays"]
        if not (os.path.exists(bench) and os.path.exists(tool)):
            self.rows.append(("6 report tool", f"time on {count:,} delays vs `wc -w`",
                              "not built", "", "", "", "<= 2x", None))
            return
        self.report_rows([bench, tool, str(count)], "report", 600, count, "<= 2x, <= 16 MiB",
                         lambda ours, wc, peak: ours <= 2 * wc and peak <= 16 * 1024)

    def report_rows(self, command, name, timeout, count, goal, met, case=""):
        """Runs bench_report and adds its text and JSON rows, each judged by
        met(seconds, wc seconds, peak KiB), or by nobody when met is None;
        `case` names the kind of records in the rows."""
        proc = self.finish(self.start(command, name), timeout)
        if proc.returncode != 0:
            raise RuntimeError(f"bench_report failed: {self.read(proc)}{self.read(proc, 'stderr')}")
        figures = self.report_figures(self.read(proc))
        wc = figures["wc -w on the same files:"][0]
        for key, label in (("pulsereport (text):", "text"), ("pulsereport --json:", "JSON")):
            ours, peak, cpu = figures[key]
            self.rows.append((f"6 report tool{case}", f"seconds on {count:,} delays ({label}), against `wc -w`; "
                              f"peak {peak / 1024:.1f} MiB; processor {cpu:.3f} s",
                              f"{ours:.3f}", f"wc -w: {wc:.3f}", "", f"{ours / wc:.1f}",
                              goal, None if met is None else met(ours, wc, peak)))

    @staticmethod
    def report_figures(output):
        """Seconds, peak KiB and processor seconds per line of bench_report."""
        figures = {}
        for line in output.splitlines():
            for key in ("pulsereport (text):", "pulsereport --json:", "wc -w on the same files:"):
                if line.startswith(key):
                    words = line[len(key):].split()
                    figures[key] = (float(words[0]), int(words[2]), float(words[5]))
        return figures

    def report_huge(self):
        """The report tool on a pair of records of 10^9 delays (about 2 GB
        each), written into a temporary folder and removed after: its time
        and memory. Long; not among the default parts."""
        bench = os.path.join(self.build, "bench", "report", "bench_report")
        tool = os.path.join(self.build, "pulsereport", "pulsereport")
        count = self.config["report_huge_delays"]
        self.report_rows([bench, tool, "--huge", str(count)], "report-huge", 3600, count, "<= 16 MiB",
                         lambda ours, wc, peak: peak <= 16 * 1024, ", 10^9")

    def report_scale(self):
        """The report tool on the pairs whose figures are hardest to keep
        small: lossless with an implied delay that wanders over millions of
        values (goal: within 2x of `wc -w`), and 1 % lost at random, so that
        the alignment is inferred (goal: within 10x); both in at most 16 MiB."""
        bench = os.path.join(self.build, "bench", "report", "bench_report")
        tool = os.path.join(self.build, "pulsereport", "pulsereport")
        count = self.config["report_scale_delays"]
        if not (os.path.exists(bench) and os.path.exists(tool)):
            self.rows.append(("6 report tool, scale", f"time on {count:,} delays vs `wc -w`",
                              "not built", "", "", "", "<= 2x / 10x", None))
            return
        self.report_rows([bench, tool, "--wandering", str(count)], "report-wandering", 900, count,
                         "<= 2x, <= 16 MiB", lambda ours, wc, peak: ours <= 2 * wc and peak <= 16 * 1024,
                         ", delay wandering")
        self.report_rows([bench, tool, "--lossy", str(count)], "report-lossy", 1800, count,
                         "<= 10x, <= 16 MiB", lambda ours, wc, peak: ours <= 10 * wc and peak <= 16 * 1024,
                         ", 1 % lost")

    # -- 7. the trace ------------------------------------------------------------

    def trace(self):
        """What --trace costs a datagram, in user instructions (callgrind, as
        in 4) and in CPU time of the sender at pause 0, against the same run
        without it; and how close the trace's one-way delays come to tshark's
        captures on both ends of a veth path (tests/twohost/trace.sh)."""
        small, large = self.config["cost_counts"]
        rate = self.config["cost_feed_rate"]
        traced = ("--trace", "run.trace")
        per = {}
        for options in ((), traced):
            def send(wrap, count, options=options):
                port = self.next_port()
                receiver = self.counting_receiver(port, BIG_QUEUE)
                proc = self.finish(self.pulsetap(port, count, 0, wrap=wrap, options=options), 600)
                self.finish(receiver, 30)
                return proc
            per[("send", options)] = (self.callgrind(send, large) - self.callgrind(send, small)) \
                / (large - small)
            results = []
            for count in (small, large):
                port = self.next_port()
                wrap = ["valgrind", "--tool=callgrind",
                        f"--callgrind-out-file={self.work}/callgrind.{port}"]
                hub = self.pulsehub(port, wrap=wrap, options=options)
                self.bare_send(port, count, "--rate", rate, timeout=600)
                self.finish(hub, 600)
                results.append((self.collected(hub),
                                self.log_count(hub, "serverlogup.txt", "Datagrams received: ")))
            (a, na), (b, nb) = results
            per[("receive", options)] = (b - a) / (nb - na) if nb != na else float("nan")

        n = self.config["send_count"]
        cpu = {(): [], traced: []}
        for round_number in range(self.config["rounds"]):
            order = ((), traced) if round_number % 2 == 0 else (traced, ())
            for options in order:
                port = self.next_port()
                receiver = self.counting_receiver(port, BIG_QUEUE)
                sender = self.finish(self.pulsetap(port, n, 0, options=options), 120)
                self.finish(receiver, 30)
                cpu[options].append(self.cpu_seconds(sender) / n * 1e9)
        med = statistics.median
        for loop in ("send", "receive"):
            plain, with_trace = per[(loop, ())], per[(loop, traced)]
            self.rows.append((f"7 trace, {loop} loop", "user instructions per datagram, "
                              "with --trace (without)", f"{with_trace:.0f} ({plain:.0f})", "", "",
                              f"+{with_trace - plain:.0f}", "", None))
        self.rows.append(("7 trace, sending at pause 0",
                          f"CPU ns per datagram of pulsetap, {n} x 16 B, with --trace (without)",
                          f"{med(cpu[traced]):.0f} ({med(cpu[()]):.0f})", "", "",
                          f"{med(cpu[traced]) / med(cpu[()]):.2f}", "", None))

        if not self.config["trace_wire"]:
            return
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        script = os.path.join(root, "tests", "twohost", "trace.sh")
        check = subprocess.run(["bash", script, self.tool("pulsehub"), self.tool("pulsetap")],
                               capture_output=True, text=True, timeout=300)
        figures = []
        for line in check.stdout.splitlines():
            if "trace minus wire" in line:
                direction = line.split(":")[1].strip()
                figures.append(f"{direction} {line.rsplit('median', 1)[1].split('us')[0].strip()} us")
        if check.returncode == 0 and figures:
            shown, verdict = ", ".join(figures), True
        elif check.returncode == 77:
            shown, verdict = "skipped: " + check.stdout.strip().split("skipped: ")[-1], None
        else:
            shown, verdict = "failed: " + (check.stdout + check.stderr).strip()[-200:], False
        self.rows.append(("7 trace, against the wire", "median of trace minus tshark one-way "
                          "delay per datagram, veth path", shown, "", "", "", "within 50 us",
                          verdict))

    # -- output ---------------------------------------------------------------

    def table(self, commit, seconds):
        head = ("| comparison | measure | pulsetap / pulsehub | bare loop | iperf3 (ratio to bare) "
                "| ratio to bare | goal | holds |")
        with open("/proc/loadavg") as f:
            load = f.read().split()[:3]
        lines = [f"Measured on commit {commit}, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
                 f"{self.config['rounds']} round(s), medians; suite took {seconds:.0f} s; "
                 f"load average at the start {self.load_at_start}, at the end {' '.join(load)} "
                 f"({os.cpu_count()} cores).",
                 f"Receive queue granted to pulsehub: {self.granted} bytes "
                 f"(default queue: {getattr(self, 'default_queue', 0)} bytes).",
                 "", head, "|" + "---|" * 8]
        for row in self.rows:
            verdict = {True: "yes", False: "**no**", None: ""}[row[7]]
            lines.append("| " + " | ".join(str(x) for x in row[:7]) + f" | {verdict} |")
        lines += [""] + [f"- {note}" for note in self.notes]
        return "\n".join(lines)

    def receive_queue_granted(self):
        """What the system granted pulsehub when it asked for its large queue,
        read from the kernel's socket table while pulsehub waits."""
        port = self.next_port()
        hub = self.pulsehub(port)
        shown = subprocess.run(["ss", "-uamn", f"sport = :{port}"], capture_output=True,
                               text=True).stdout
        self.bare_send(port, 0, "--markers", 3)
        self.finish(hub, 15)
        self.granted = "unknown"
        for part in shown.replace("(", ",").replace(")", ",").split(","):
            if part.startswith("rb") and part[2:].isdigit():
                self.granted = int(part[2:])


def enter_private_network():
    """Re-runs the suite in a network namespace of its own, whose loopback
    interface also carries the address that the host's name resolves to."""
    if os.environ.get("PULSE_BENCH_NETNS") == "1" or shutil.which("unshare") is None:
        return
    env = dict(os.environ, PULSE_BENCH_NETNS="1")
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
    if probe.returncode != 0:
        return
    result = subprocess.run(["unshare", "--net", sys.executable, *sys.argv], env=env)
    sys.exit(result.returncode)


def prepare_network():
    if os.environ.get("PULSE_BENCH_NETNS") != "1":
        return
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    own = socket.gethostbyname(socket.gethostname())
    if not own.startswith("127."):
        subprocess.run(["ip", "addr", "add", own + "/32", "dev", "lo"], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--tiny", action="store_true", help="the quick run that keeps CI honest")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--out", help="also write the table to this file")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="override one setting, e.g. pacing_count=500 (for exploring)")
    parser.add_argument("--only", help="comma-separated subset: sending,receiving,rates6,pacing,cost,cost6,verbose,idle,memory,"
                             "report_tool,report_scale,trace; report_huge (10^9 delays, about 4 GB of temporary files) "
                             "runs only when named here")
    options = parser.parse_args()
    parts = ["sending", "receiving", "rates6", "pacing", "cost", "cost6", "verbose", "idle", "memory", "report_tool", "report_scale",
             "trace"]
    if options.only:
        parts = [p for p in parts + ["report_huge"] if p in options.only.split(",")]
    needed = set(ALWAYS).union(*(TOOLS.get(part, ()) for part in parts))
    missing = sorted(tool for tool in needed if shutil.which(tool) is None)
    if missing:
        print(f"suite: skipped: needs {', '.join(missing)} (bench/run.sh installs what it needs)")
        sys.exit(SKIPPED)

    enter_private_network()
    prepare_network()
    own = socket.gethostbyname(socket.gethostname())
    if not own.startswith("127."):
        sys.exit(f"suite: the host's name resolves to {own}, not a loopback address, "
                 "and no private network namespace could be made")

    config = dict(TINY if options.tiny else FULL)
    if options.rounds:
        config["rounds"] = options.rounds
    for setting in options.set:
        key, value = setting.split("=", 1)
        config[key] = json.loads(value)
    build = os.path.abspath(options.build_dir)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    commit = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    if dirty:
        commit += " (with uncommitted changes)"

    began = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="pulse-bench-") as work:
        suite = Suite(build, config, work)
        try:
            suite.receive_queue_granted()
            for part in parts:
                print(f"suite: {part} ...", flush=True)
                getattr(suite, part)()
        finally:
            suite.end_all()
        text = suite.table(commit, time.monotonic() - began)
    print(text)
    if options.out:
        # The file is read as a page of its own, so it says what wrote it.
        with open(options.out, "w") as f:
            f.write("# Benchmark results\n\n"
                    "Written by the benchmark suite (`bench/run.sh`); the method is in "
                    "[benchmarks.md](benchmarks.md). Rerun it to replace this file; never edit "
                    "it by hand.\n\n" + text + "\n")


if __name__ == "__main__":
    main()
