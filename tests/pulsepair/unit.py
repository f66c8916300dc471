"""pulsepair's pure parts without hosts: the programs' command lines and
time limits (shared with the mesh role), what the hosts print, the scripts
sent to them, a sweep's rows whatever pulsereport's JSON holds, and the
command line's refusals. Usage: unit.py PACKAGE_PARENT [unittest options]"""

import contextlib
import copy
import io
import json
import os
import runpy
import subprocess
import sys
import tempfile
import time
import types
import unittest
import xml.dom.minidom

sys.path.insert(0, sys.argv.pop(1))
sys.dont_write_bytecode = True

from pulsepair import cli, hostrun, measurement, remote, sweep  # noqa: E402
from pulsepair.common import Failure, shown  # noqa: E402
from pulsepair.output import sweep_svg  # noqa: E402

REPORT = {
    "sender": {"elapsed_ms": 110, "bits_per_s": 152000.0, "datagrams_per_s": 1000.0,
               "datagrams": 100, "payload_size": 19.0, "rate_reason": None},
    "receiver": {"datagrams": 100, "payload_size": 19.0, "stream_bits_per_s": 136800.0,
                 "stream_rate_reason": None},
    "loss": {"known": True, "sent": 100, "received": 100, "lost": 0, "lost_percent": 0.0},
    "delay_variation": {"jitter_rfc3550_ms": 0.05, "pdv_ms": {"p95_minus_p50": 0.2}},
}
SHORT = "from the first datagram to the last 3 ms: too short to time to within 10 %"


def summary(report, ok=True, failure=None, pause=1.0):
    return {"pause_ms": pause, "message_bytes": 16, "datagram_bytes": 19, "folder": "/f",
            "ok": ok, "failure": failure, "report": report}


def changed(**paths):
    """REPORT with some values replaced: loss__lost=48 and so on; KeyError
    removes the value."""
    report = copy.deepcopy(REPORT)
    for path, value in paths.items():
        *parents, key = path.split("__")
        place = report
        for parent in parents:
            place = place[parent]
        if value is KeyError:
            del place[key]
        else:
            place[key] = value
    return report


class CommandLines(unittest.TestCase):
    def test_time_limit_counts_pause_zero(self):
        # At pause 0 a million datagrams still get more than the margin.
        for count, pause, limit in [(1000, 1, 33), (10 ** 6, 0, 130), (0, 0, 30), (3, 0.5, 31)]:
            self.assertEqual(hostrun.time_limit(count, pause), limit, (count, pause))

    def test_pause_has_no_exponent(self):
        for pause, text in [(1, "1"), (1.0, "1"), (0.5, "0.5"), (0.00001, "0.00001"),
                            (100, "100"), (0, "0"), ("0.50", "0.5")]:
            self.assertEqual(hostrun.pause_text(pause), text, pause)

    def test_the_sender_carries_the_stream(self):
        down = hostrun.hub_args("download", 5, 1, "-m", 8080, bind="10.0.0.1")
        self.assertEqual(down, ["-b", "10.0.0.1", "--", "8080", "5", "1", "-m"])
        self.assertEqual(hostrun.tap_args("download", 5, 1, "-m", 8080, "10.0.0.1"),
                         ["--", "8080", "10.0.0.1"])
        self.assertEqual(hostrun.hub_args("upload", 5, 1, "x", 0, allow="10.0.0.2", verbose=True),
                         ["-v", "--allow", "10.0.0.2", "--", "0"])
        self.assertEqual(hostrun.tap_args("upload", 5, 0.25, "x", 1, "10.0.0.1", bind="10.0.0.2"),
                         ["-b", "10.0.0.2", "--", "1", "10.0.0.1", "5", "0.25", "x"])

    def test_a_served_download_names_who_may_ask(self):
        self.assertEqual(hostrun.serve_args("download", 5, 1, "m", 47001,
                                            allow=["198.18.0.0/24", "198.18.9.7"], verbose=True),
                         ["--serve", "-v", "--allow", "198.18.0.0/24", "--allow", "198.18.9.7",
                          "--", "47001", "5", "1", "m"])
        self.assertEqual(hostrun.serve_args("upload", 5, 1, "m", 47002, bind="10.0.0.1"),
                         ["--serve", "-b", "10.0.0.1", "--", "47002"])
        with self.assertRaises(ValueError):
            hostrun.serve_args("download", 5, 1, "m", 47001)

    def test_plan_uses_the_options(self):
        options = types.SimpleNamespace(time_limit=None, port=0, server_bind=None, client_bind=None,
                                        family=6)
        plan = measurement.Plan("upload", 10, 2, "pulse")
        self.assertEqual(plan.hub_args(options), ["-6", "--", "0"])
        self.assertEqual(plan.tap_args(options, 9, "::1")[:3], ["-6", "--", "9"])
        self.assertEqual(plan.time_limit(options), hostrun.time_limit(10, 2))
        self.assertEqual(plan.log_names(), ("serverlogup.txt", "clientlogup.txt"))
        self.assertEqual(plan.name("T"), "up-10x8B-2ms-T")
        options.time_limit = 7
        self.assertEqual(plan.time_limit(options), 7)

    def test_refused_command_lines(self):
        for argv, text in [(["local\n", "local"], "invalid host: 'local\\n'"),
                           (["-m", "a\x1b", "local", "local"], "control character"),
                           (["-m", "x", "-s", "3", "local", "local"], "give either --message"),
                           (["--remote-dir", "", "local", "local"], "it is empty"),
                           (["--time-limit", "0", "local", "local"], "invalid time limit"),
                           (["--server-running", "9", "local", "local"], "needs --server-dir"),
                           (["--server-dir", "/v", "local", "local"], "goes with --server-running"),
                           (["--server-running", "0", "local", "local"], "invalid port"),
                           (["--server-running", "9", "--server-dir", "/v", "-P", "8", "local",
                             "local"], "give either --port or --server-running"),
                           (["--server-running", "9", "--server-dir", "/v", "--pauses", "1,2",
                             "local", "local"], "go with uploads only"),
                           (["--server-running", "9", "--server-dir", "v\n", "local", "local"],
                            "invalid --server-dir: 'v\\n'")]:
            try:
                with contextlib.redirect_stderr(io.StringIO()):
                    problem = cli.command_line_problem(cli.parser().parse_args(argv))
            except SystemExit:  # argparse's own refusal, on standard error
                problem = "invalid port"
            self.assertIn(text, problem or "", argv)
        for argv in (["a@b", "local"], ["--server-running", "9", "--server-dir", "/v", "-d", "up",
                                        "--pauses", "1,2", "a@b", "local"]):
            self.assertIsNone(cli.command_line_problem(cli.parser().parse_args(argv)), argv)

    def test_the_family_is_asked_for_or_seen_in_the_addresses(self):
        # (command line, family, what pulsehub and pulsetap are given as
        # --server-bind and --server-address, a refusal)
        for argv, family, given, refusal in [
                (["local", "local"], 4, (None, None), None),
                (["-6", "local", "local"], 6, (None, None), None),
                (["--server-bind", "2001:DB8::1", "local", "local"], 6, ("2001:db8::1", None), None),
                (["--server-address", "[2001:db8::1]", "local", "local"], 6, (None, "2001:db8::1"),
                 None),
                (["--server-bind", "fe80::1%eth0", "local", "local"], 6, ("fe80::1%eth0", None), None),
                (["u@[2001:db8::2]", "2001:db8::3"], 6, (None, None), None),
                (["--server-address", "192.0.2.1", "2001:db8::2", "local"], 4, (None, "192.0.2.1"),
                 None),
                (["-6", "--server-bind", "192.0.2.1", "local", "local"], 6, None,
                 "--server-bind 192.0.2.1 is an IPv4 address, but the measurement is over IPv6"),
                (["--server-bind", "2001:db8::1", "--client-bind", "192.0.2.1", "local", "local"], 6,
                 None, "--client-bind 192.0.2.1 is an IPv4 address"),
                (["--server-bind", "2001:db8::1::2", "local", "local"], None, None, "invalid address"),
                (["--server-bind", "[[::1]]", "local", "local"], None, None, "invalid address"),
                (["--server-bind", "::1%eth;0", "local", "local"], None, None, "invalid address"),
                (["--server-bind", "\u0661.2.3.4", "local", "local"], None, None, "invalid address"),
                (["[2001:db8::2", "local"], None, None, "invalid host"),
                (["u@@2001:db8::2", "local"], None, None, "invalid host"),
                (["2001:db8::2]", "local"], None, None, "invalid host"),
                (["[local]", "local"], None, None, "invalid host")]:
            argv = [a.encode().decode("unicode_escape") for a in argv]
            try:
                with contextlib.redirect_stderr(io.StringIO()):
                    options = cli.parser().parse_args(argv)
            except SystemExit:
                self.assertEqual(refusal, "invalid address", argv)
                continue
            problem = cli.command_line_problem(options)
            if refusal is not None:
                self.assertIn(refusal, problem or "", argv)
                continue
            self.assertIsNone(problem, argv)
            self.assertEqual(cli.family_of(options), (family, None), argv)
            self.assertEqual((options.server_bind, options.server_address), given, argv)

        # -6 is an option, yet other words like negative numbers stay values.
        options = cli.parser().parse_args(["-m", "-5", "-6", "local", "local"])
        self.assertEqual((options.message, options.ipv6), ("-5", True))

    def test_ssh_is_given_an_ipv6_host_bare(self):
        options = types.SimpleNamespace(ssh_config=None, ssh_option=[])
        for text, destination in [("u@[2001:DB8::2]", "u@2001:db8::2"), ("2001:db8::2", "2001:db8::2"),
                                  ("[fe80::2%eth0]", "fe80::2%eth0"), ("u@host-1", "u@host-1")]:
            self.assertEqual(remote.Host(text, options).command("true")[-3:],
                             ["--", destination, "true"], text)
        self.assertEqual(hostrun.with_port("2001:db8::2", 5000), "[2001:db8::2]:5000")
        self.assertEqual(hostrun.with_port("192.0.2.1", 5000), "192.0.2.1:5000")


def record(direction, count, complete=True):
    """A served pulsehub's record of `count` datagrams of 5 bytes."""
    if direction == "download":
        text = "Downloading: \r\nBeginning Time: Mon Dec 14 10:00:00 2026\r\nDelay Times: "
        summary = "Elapsed Time: 9 ms\r\nDatagrams Sent: %d\r\nBytes Sent: %d\r\n"
    else:
        text = "Uploading:\r\nBeginning Time: Mon Dec 14 10:00:00 2026\r\nDelay times: "
        summary = "Elapsed Time: 9 ms \r\nDatagrams received: %d \r\nBytes Received: %d \r\n"
    text += "1 " * count + "\r\n"
    return (text + (summary % (count, 8 * count) if complete else "")).encode()


class ServedRecords(unittest.TestCase):
    """The record a running server completed after the client started: the
    log's size then is the point; what lies before it is an older client's,
    except a served upload's header, written while it waited."""

    def test_records_completed_after_the_point(self):
        old, new, other = record("download", 3), record("download", 4), record("download", 5)
        waiting = b"Uploading:\r\nBeginning Time: Mon Dec 14 10:00:01 2026\r\n"
        upload = record("upload", 4)
        for name, data, before, direction, expected in [
                ("nothing new", old, len(old), "download", []),
                ("one new", old + new, len(old), "download", [new]),
                ("read from a later offset", (old + new)[2:], len(old) - 2, "download", [new]),
                ("one new, the next header waiting", old + new + b"Downloading: \r\n",
                 len(old), "download", [new]),
                ("still being written", old + record("download", 4, complete=False),
                 len(old), "download", []),
                ("another client's too", old + new + other, len(old), "download", [new, other]),
                ("an upload's header came before the client",
                 record("upload", 2) + upload, len(record("upload", 2)) + len(waiting), "upload",
                 [upload]),
                ("a header inside a message is no header", b"x" + new, 1, "download", []),
                ("a log begun anew (smaller than before)", new, 10 ** 6, "download", [])]:
            spans = hostrun.served_records(data, before, direction)
            self.assertEqual([data[start:end] for start, end in spans], expected, name)

    def test_problems(self):
        self.assertIsNone(hostrun.served_record_problem(1, "h", "serverlogdown.txt"))
        self.assertIn("completed no record", hostrun.served_record_problem(0, "h", "f") or "")
        self.assertIn("another client", hostrun.served_record_problem(2, "h", "f") or "")


class MeshRoleAgrees(unittest.TestCase):
    """The mesh role's filter plugin runs a measurement as pulsepair does:
    the same time limit (at pause 0 too) and the same program arguments."""

    def test_rounds(self):
        plugin = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                              "ansible", "roles", "pulsemesh", "filter_plugins", "pulsemesh.py")
        role = types.SimpleNamespace(**runpy.run_path(plugin, run_name="pulsemesh_plugin"))
        hostvars = {"a": {"mesh_address": "192.0.2.1"}, "b": {"pulsemesh_address": "192.0.2.2"}}
        settings = {"count": 10 ** 6, "pause": "0", "size": 5, "message": "", "port": 47001,
                    "directions": ["upload"], "parallel": False, "time_limit": 0,
                    "remote_dir": "r", "hub": "pulsehub", "tap": "pulsetap", "run": "T",
                    "results": "/res"}
        unit = role.mesh_rounds(["a", "b"], hostvars, settings)[0][0]
        self.assertEqual(unit["limit"], hostrun.time_limit(10 ** 6, 0))
        tap = hostrun.tap_args("upload", 10 ** 6, 0, "pulse", 47001, "192.0.2.1",
                               bind="192.0.2.2", verbose=True)
        self.assertEqual(unit["tap_argv"][-len(tap) - 1:], ["pulsetap"] + tap)

    def test_the_bind_wait_outlasts_an_empty_console_file(self):
        # pulsehub's job makes the folder and the console file before
        # pulsehub writes a line; the wait must see neither as a failure.
        plugin = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                              "ansible", "roles", "pulsemesh", "filter_plugins", "pulsemesh.py")
        role = types.SimpleNamespace(**runpy.run_path(plugin, run_name="pulsemesh_plugin"))
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, HOME=home)
            folder = os.path.join("r", "T", "a__b", "download")
            wait = subprocess.Popen(["sh", "-c", role.WAIT_BOUND, "sh", folder, "20"], env=env,
                                    stdout=subprocess.PIPE)
            time.sleep(0.5)
            os.makedirs(os.path.join(home, folder))
            console = os.path.join(home, folder, "pulsehub.out")
            open(console, "w").close()
            time.sleep(0.5)
            with open(console, "a") as f:
                f.write("pulsehub: bound UDP 192.0.2.1:47001 (--bind)\n")
            out, _ = wait.communicate(timeout=20)
            self.assertEqual((wait.returncode, out), (0, b"bound UDP 192.0.2.1:47001 (--bind)\n"))
            late = subprocess.run(["sh", "-c", role.WAIT_BOUND, "sh", "elsewhere", "1"], env=env,
                                  capture_output=True, timeout=20)
            self.assertEqual((late.returncode, late.stdout), (3, b""))


    def test_served(self):
        """A served run: each host serves both directions on two ports to
        the other hosts only; in each round a client's pulsetap meets the
        port of its direction, and its server takes the record for it."""
        plugin = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                              "ansible", "roles", "pulsemesh", "filter_plugins", "pulsemesh.py")
        role = types.SimpleNamespace(**runpy.run_path(plugin, run_name="pulsemesh_plugin"))
        hostvars = {h: {"pulsemesh_address": "192.0.2.%d" % (i + 1)} for i, h in enumerate("abc")}
        settings = {"count": 10, "pause": "1", "size": 5, "message": "", "port": 47001,
                    "directions": ["download", "upload"], "parallel": True, "time_limit": 0,
                    "remote_dir": "r", "hub": "pulsehub", "tap": "pulsetap", "run": "T",
                    "results": "/res"}
        served = role.mesh_served(list("cab"), hostvars, settings)
        down, up = served["servers"]["a"]
        hub = ["pulsehub", "--serve", "-v", "-b", "192.0.2.1", "--allow", "192.0.2.2",
               "--allow", "192.0.2.3", "--", "47001", "10", "1", "pulse"]
        self.assertEqual(down["argv"][-len(hub):], hub)
        self.assertEqual(up["argv"][-len(hub) + 3:], hub[:-4] + ["47002"])
        self.assertEqual(len(served["units"]), 12)
        for jobs in served["rounds"]:
            for host, job in jobs.items():
                partner = jobs[job["partner"]]
                self.assertEqual((partner["key"], partner["partner"]), (job["key"], host))
                if job["role"] == "client":
                    direction = job["key"].rsplit("/", 1)[1]
                    port = "47001" if direction == "download" else "47002"
                    self.assertIn(port, job["argv"])
        # Each host's schedule: its job in each of its rounds, in slots one
        # after another on the common clock, none overlapping.
        schedule = role.mesh_host_schedule(served, "a", 1000, 20)
        slots = [(r["begin"], r["end"]) for r in schedule["rounds"]]
        self.assertEqual(len(slots), 8)  # a meets b and c, each both ways in both directions
        self.assertTrue(all(b < e <= nb for (b, e), (nb, _) in zip(slots, slots[1:] + [(10 ** 9, 0)])))
        self.assertEqual(sorted(schedule["files"])[:2], ["a__b/download/serverlogdown.txt",
                                                         "a__b/upload/serverlogup.txt"])

    def test_addresses(self):
        """Each address is checked whole, either family but one per mesh;
        an IPv6 mesh's programs take -6."""
        plugin = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                              "ansible", "roles", "pulsemesh", "filter_plugins", "pulsemesh.py")
        role = types.SimpleNamespace(**runpy.run_path(plugin, run_name="pulsemesh_plugin"))
        cases = [  # (a's address, b's address, the problem's words or None)
            ("192.0.2.1", "192.0.2.2", None),
            ("2001:db8::1", "[2001:db8::2]", None),
            ("2001:db8::1", "192.0.2.2", "one family"),
            ("2001:db8::1", "2001:db8::2%eth0", "without a zone"),
            ("2001:db8::1", "2001:db8::2\n", "without a zone"),
            ("2001:db8::1", " 2001:db8::2", "without a zone"),
            ("2001:db8::1", "[2001:db8::1]", "share"),
            ("2001:db8::1", "::", "cannot be bound"),
            ("192.0.2.1", "192.0.2.1/24", "no dotted IPv4"),
        ]
        for first, second, problem in cases:
            hostvars = {"a": {"pulsemesh_address": first}, "b": {"pulsemesh_address": second}}
            found = " ".join(role.mesh_problems(["a", "b"], hostvars))
            if problem is None:
                self.assertEqual(found, "", (first, second))
            else:
                self.assertIn(problem, found, (first, second))
        hostvars = {"a": {"pulsemesh_address": "2001:db8::1"}, "b": {"pulsemesh_address": "[2001:db8::2]"}}
        settings = {"count": 10, "pause": "1", "size": 5, "message": "", "port": 47001,
                    "directions": ["download"], "parallel": True, "time_limit": 0,
                    "remote_dir": "r", "hub": "pulsehub", "tap": "pulsetap", "run": "T",
                    "results": "/res"}
        served = role.mesh_served(["a", "b"], hostvars, settings)
        hub = served["servers"]["a"][0]["argv"]
        self.assertEqual(hub[hub.index("pulsehub", 6):hub.index("--")],
                         ["pulsehub", "-6", "--serve", "-v", "-b", "2001:db8::1", "--allow", "2001:db8::2"])
        tap = served["rounds"][0]["b"]["argv"]
        self.assertEqual(tap[tap.index("pulsetap", 6):], ["pulsetap", "-6", "-v", "-b", "2001:db8::2", "--",
                                                          "47001", "2001:db8::1"])


class HostsPrint(unittest.TestCase):
    def test_events(self):
        self.assertEqual(remote.parse_event("@pulsepair bound 0100007F:1F90 1"),
                         ("bound", "0100007F:1F90 1"))
        self.assertEqual(remote.parse_event("@pulsepair status"), ("status", ""))
        for line in ["pulsehub: @pulsepair status 0", "@pulsepairx status 0", ""]:
            self.assertIsNone(remote.parse_event(line), line)

    def test_bound_addresses(self):
        options = types.SimpleNamespace(server_address=None, server_bind=None)
        local = types.SimpleNamespace(local=True, text="local")
        self.assertEqual(remote.parse_bound("0100007F:1F90", "1"), ("127.0.0.1", 8080))
        self.assertEqual(remote.parse_bound("7F000001:0050", "0"), ("127.0.0.1", 80))
        self.assertEqual(measurement.server_address("00000000:1F90", "1", options, local, local),
                         ("127.0.0.1", 8080, "0.0.0.0"))
        # /proc/net/udp6: four 32-bit words, each in the host's byte order.
        self.assertEqual(remote.parse_bound("00000000000000000000000001000000:1F90", "1"),
                         ("::1", 8080))
        self.assertEqual(remote.parse_bound("20010DB8000000000000000000000002:0050", "0"),
                         ("2001:db8::2", 80))
        self.assertEqual(remote.parse_bound("B80D0120000000000000000002000000:0050", "1"),
                         ("2001:db8::2", 80))
        self.assertEqual(measurement.server_address("00000000000000000000000000000000:1F90", "1",
                                                    options, local, local), ("::1", 8080, "::"))
        # Bound to every address on a host named by its address: that
        # address, when it is of the family bound.
        for text, bound, expected in [("u@[2001:db8::7]", "0" * 32, "2001:db8::7"),
                                      ("192.0.2.7", "00000000", "192.0.2.7"),
                                      ("192.0.2.7", "0" * 32, None),
                                      ("2001:db8::7", "00000000", None),
                                      ("server", "0" * 32, None)]:
            host = remote.Host(text, options)
            if expected is None:
                with self.assertRaises(Failure, msg=text):
                    measurement.server_address(bound + ":0050", "1", options, host, local)
            else:
                self.assertEqual(measurement.server_address(bound + ":0050", "1", options, host,
                                                            local)[0], expected)
        for bound, endian in [("FFFFFFFFFFFF:1F90", "1"), ("0100007F:1F90", "2"),
                              ("0" * 31 + ":1F90", "1"), ("0" * 32 + ":1F9", "1"),
                              ("0100007F:1F90\n", "1"), ("0100007F", "1"), ("x", "")]:
            with self.assertRaises(Failure, msg=(bound, endian)) as caught:
                measurement.server_address(bound, endian, options, local, local)
            self.assertNotIn("\n", shown(str(caught.exception)))

    def test_bind_failure(self):
        self.assertIn("could not bind UDP port 9", hostrun.bind_failure(
            "h", "pulsehub: Could not bind name to socket.\n", 9) or "")
        self.assertIsNone(hostrun.bind_failure("h", "pulsehub: bound UDP 1.2.3.4:9", 9))

    def test_shown(self):
        self.assertEqual(shown("a\nb\x1b[31m\udcff\x9b"), "a\\nb\\x1b[31m\\xff\\x9b")


class Scripts(unittest.TestCase):
    def test_scripts_parse(self):
        for name in ("run.sh", "stop.sh", "fetch.sh"):
            done = subprocess.run(["sh", "-n"], input=remote.script(name).encode(),
                                  capture_output=True)
            self.assertEqual(done.returncode, 0, (name, done.stderr))

    def test_values_arrive_whole(self):
        # Whatever a value holds, the host's shell sees it as it was.
        values = {"a": "x'y", "b": "$(touch z) `id`", "c": "-n", "d": ""}
        args = ["--", "a b", "'", "*"]
        text = (remote.assignments(**values) + "set -- " + " ".join(remote.q(a) for a in args)
                + '\nprintf "%s\\n" "$a" "$b" "$c" "$d" "$@"\n')
        done = subprocess.run(["sh", "-s"], input=text.encode(), capture_output=True, cwd="/")
        self.assertEqual(done.stdout.decode().split("\n")[:-1], list(values.values()) + args)


class SweepRows(unittest.TestCase):
    # (what, summary, ran, result text begins, figures that must be None)
    CASES = [
        ("healthy", summary(REPORT), True, "ran", []),
        ("48 % lost", summary(changed(loss__lost=48, loss__lost_percent=48.0, loss__received=52,
                                      receiver__datagrams=52)),
         True, "ran: 48 of 100 datagrams lost", []),
        ("a burst of 3 ms at pause 0",
         summary(changed(sender__bits_per_s=None, sender__rate_reason="elapsed 3 ms: too short",
                         receiver__stream_bits_per_s=None, receiver__stream_rate_reason=SHORT),
                 pause=0.0),
         True, "ran: no offered rate: elapsed 3 ms: too short; no received rate: " + SHORT,
         ["offered_bits_per_s", "received_bits_per_s"]),
        ("pulsereport gives null rates without a reason",
         summary(changed(sender__bits_per_s=None, sender__datagrams_per_s=None), pause=0.0),
         True, "ran", ["offered_bits_per_s"]),
        ("pulsereport leaves figures out",
         summary(changed(receiver__stream_bits_per_s=KeyError, delay_variation=KeyError)),
         True, "ran", ["received_bits_per_s", "jitter_ms", "pdv_p95_minus_p50_ms"]),
        ("loss not known", summary(changed(loss__known=False)), True, "ran: loss not known",
         ["loss_percent"]),
        ("figures of the wrong kind", summary(changed(sender__bits_per_s="fast",
                                                      loss__lost_percent=float("nan"))),
         True, "ran: loss not known", ["loss_percent"]),
        ("failed", summary(None, ok=False, failure="the time limit of 30 s passed: none\nmore"),
         False, "failed: the time limit of 30 s passed: none", ["offered_bits_per_s"]),
    ]

    def test_rows(self):
        rows = []
        for what, s, ran, result, nones in self.CASES:
            row = sweep.row_of(s)
            rows.append(row)
            self.assertIs(row["ran"], ran, what)
            self.assertNotIn("ok", row, "a row's flag is `ran`, not `ok`")
            text = sweep.result_text(row)
            self.assertTrue(text.startswith(result), (what, text))
            if ran and result == "ran":
                self.assertEqual(text, "ran", what)
            for key in nones:
                self.assertIsNone(row[key], (what, key))
            json.dumps(row, allow_nan=False)
        self.assertNotEqual(sweep.result_text(rows[0]), sweep.result_text(rows[1]))
        # The received rate is pulsereport's, as it gives it.
        self.assertEqual(rows[0]["received_bits_per_s"], 136800.0)
        table = sweep.table_text(sorted(rows, key=sweep.sort_key))
        self.assertEqual(len(table.splitlines()), len(rows) + 1)
        self.assertNotIn("\nmore", table)
        xml.dom.minidom.parseString(sweep_svg(rows, "sweep <&>"))

    def test_the_pause_gives_the_rate_of_a_short_sender(self):
        row = sweep.row_of(summary(changed(sender__bits_per_s=None, sender__rate_reason="r"),
                                   pause=1.0))
        self.assertEqual(row["offered_bits_per_s"], 1000 * 19 * 8)
        self.assertEqual(sweep.result_text(row), "ran")


if __name__ == "__main__":
    unittest.main()
