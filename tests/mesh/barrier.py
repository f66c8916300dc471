"""The served mesh's round barrier without hosts: two runners' exchanges on
loopback addresses, and the plan's waits. Usage: barrier.py ANSIBLE_DIR"""

import os
import runpy
import socket
import sys
import time
import types
import unittest

ROLE = os.path.join(sys.argv[1] if len(sys.argv) > 1 else "ansible", "roles", "pulsemesh")
meshrun = types.SimpleNamespace(**runpy.run_path(os.path.join(ROLE, "files", "meshrun.py"),
                                                 run_name="meshrun_test"))


def free_port(address):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind((address, 0))
        return probe.getsockname()[1]


class Exchange(unittest.TestCase):
    """Host a (127.0.0.1) waits for host b (127.0.0.2), both on one port as
    in a mesh, each answering only the other."""

    def setUp(self):
        port = free_port("127.0.0.2")
        common = {"port": port, "token": "0123456789abcdef", "family": 4}
        self.a = meshrun.Exchange(dict(common, bind="127.0.0.1", peers={"b": "127.0.0.2"}))
        self.b = meshrun.Exchange(dict(common, bind="127.0.0.2", peers={"a": "127.0.0.1"}))
        self.port = port

    def tearDown(self):
        self.a.close()
        self.b.close()

    def test_waits(self):
        # b not listening yet (-2): a waits until its bound, then goes by the clock.
        began = time.monotonic()
        self.assertEqual(meshrun._wait_after(self.a, [("b", -1)], "b", time.time() + 0.5, 0), "slot")
        self.assertGreaterEqual(time.monotonic() - began, 0.45)
        cases = [  # (b's progress, b out, what a waits for, the outcome)
            (-1, False, [("b", -1)], "ready"),
            (3, False, [("b", 3)], "ready"),
            (3, False, [("b", 4)], "slot"),
            (7, False, [("b", 4)], "ready"),
            (7, True, [("b", 9)], "out"),
        ]
        for progress, out, after, outcome in cases:
            self.b.progress, self.b.out = progress, out
            self.assertEqual(meshrun._wait_after(self.a, after, "b", time.time() + 0.6, 9), outcome,
                             (progress, out, after))
        # Out is for good: a later number does not bring b back.
        self.assertTrue(self.a.is_out("b") and self.a.passed("b", 100))

    def test_strangers(self):
        """A question from outside the mesh, or with another run's token,
        gets no answer; the answer is never larger than the question."""
        self.b.progress = 5
        for source, token in (("127.0.0.3", b"0123456789abcdef"), ("127.0.0.1", b"fedcba9876543210"),
                              ("127.0.0.1", b"0123456789abcdef")):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as asker:
                asker.bind((source, 0))
                asker.settimeout(0.5)
                question = (b"pulsemesh? " + token + b" ").ljust(meshrun.QUESTION_BYTES, b".")
                asker.sendto(question, ("127.0.0.2", self.port))
                try:
                    answer = asker.recv(512)
                except socket.timeout:
                    answer = None
            if source == "127.0.0.1" and token == b"0123456789abcdef":
                self.assertEqual(answer, b"pulsemesh 0123456789abcdef 5")
                self.assertLessEqual(len(answer), len(question))
            else:
                self.assertIsNone(answer, (source, token))

    def test_port_taken(self):
        """A host whose exchange port is taken keeps the slots alone, and
        says why; its runner does not fail for it."""
        exchange, why = meshrun._open_exchange({"exchange": {
            "port": self.port, "token": "0123456789abcdef", "family": 4, "bind": "127.0.0.2",
            "peers": {"a": "127.0.0.1"}}})
        self.assertIsNone(exchange)
        self.assertIn("exchange on UDP port %d could not open" % self.port, why)

    def test_linger(self):
        """After its last round a host answers until those waiting for it
        are past the round, have been told what they need, or that round's
        slot has begun; a partner that has ended its run answers no more."""
        cases = [  # (b's progress, a told b what it needs first, the least and most seconds)
            (-2, False, 0.35, 2.0),  # b silent: until the round's slot begins (0.4 s)
            (2, False, 0.0, 1.0),    # b past the round
            (-2, True, 0.5, 2.5),    # b told, then gone: once an answer lost could have been asked again
        ]
        for progress, told, least, most in cases:
            self.a.seen, self.a.told = {}, {}  # each case from what a has not heard yet
            self.b.progress = progress
            self.a.progress = 0
            if told:
                self.assertEqual(meshrun._wait_after(self.b, [("a", 0)], "a", time.time() + 2, 2), "ready")
                self.b.close()
            began = time.monotonic()
            meshrun._linger(self.a, [["b", 2, 0, time.time() + (0.4 if progress == -2 and not told else 5)]],
                            time.time() + 5)
            took = time.monotonic() - began
            self.assertTrue(least <= took <= most, (progress, told, took))


class Plan(unittest.TestCase):
    """Each client waits for what keeps its round apart: in parallel its
    server's previous round; one at a time also both hosts of the round
    before. The rounds' waits form no cycle and each names a round where
    that host had a job."""

    def test_after(self):
        plugin = types.SimpleNamespace(**runpy.run_path(
            os.path.join(ROLE, "filter_plugins", "pulsemesh.py"), run_name="pulsemesh_plugin"))
        hostvars = {h: {"pulsemesh_address": "192.0.2.%d" % (i + 1)} for i, h in enumerate("abcde")}
        for parallel in (True, False):
            settings = {"count": 10, "pause": "1", "size": 5, "message": "", "port": 47001,
                        "directions": ["download", "upload"], "parallel": parallel, "time_limit": 0,
                        "remote_dir": "r", "hub": "pulsehub", "tap": "pulsetap", "run": "T",
                        "results": "/res", "bind_wait": 20}
            served = plugin.mesh_served(list("abcde"), hostvars, settings)
            last = dict((h, -1) for h in "abcde")
            for index, jobs in enumerate(served["rounds"]):
                for host, job in jobs.items():
                    if job["role"] != "client":
                        self.assertNotIn("after", job)
                        continue
                    after = dict((h, i) for h, i in job["after"])
                    self.assertEqual(after.pop(job["partner"]), last[job["partner"]], (index, job))
                    if not parallel and index > 0:
                        before = set(served["rounds"][index - 1]) - {host, job["partner"]}
                        self.assertEqual(after, dict((h, index - 1) for h in before), (index, job))
                    else:
                        self.assertEqual(after, {}, (index, job))
                for host in jobs:
                    last[host] = index
            # Who waits for a host hears from it to the end: its schedule names them.
            schedule = plugin.mesh_host_schedule(served, "a", 1000, 20)
            waiting = set((other, index) for index, jobs in enumerate(served["rounds"])
                          for other, job in jobs.items() if any(h == "a" for h, _ in job.get("after", [])))
            self.assertEqual(set((h, i) for h, i, _, _ in schedule["dependents"]), waiting)
            self.assertEqual(schedule["exchange"]["port"], 47003)
            self.assertEqual(schedule["exchange"]["peers"], {h: "192.0.2.%d" % (i + 2)
                                                             for i, h in enumerate("bcde")})

    def test_port(self):
        """The exchange takes the port after the upload servers': a served
        mesh refuses a port without two more above it, however written."""
        plugin = types.SimpleNamespace(**runpy.run_path(
            os.path.join(ROLE, "filter_plugins", "pulsemesh.py"), run_name="pulsemesh_plugin"))
        hostvars = {"a": {"pulsemesh_address": "192.0.2.1"}, "b": {"pulsemesh_address": "192.0.2.2"}}
        for port, served, refused in (("65533", True, False), ("65534", True, True), ("065535", True, True),
                                      ("65535", False, False)):
            found = " ".join(plugin.mesh_problems(["a", "b"], hostvars,
                                                  {"pulsemesh_served": served, "pulsemesh_port": port}))
            self.assertEqual("must be below 65534" in found, refused, (port, served, found))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
