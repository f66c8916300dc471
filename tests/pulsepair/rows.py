"""pulsepair's own logic without hosts: a sweep row tells whether its
measurement ran and what sets it apart from a healthy one, whatever
pulsereport's JSON holds (a rate may be null); a bound address that /proc
cannot have given is refused in a sentence; shown text holds no control
character. Usage: rows.py PULSEPAIR_SOURCE"""

import copy
import importlib.machinery
import json
import sys
import types
import xml.dom.minidom

loader = importlib.machinery.SourceFileLoader("pulsepair", sys.argv[1])
pp = types.ModuleType(loader.name)
loader.exec_module(pp)

REPORT = {
    "sender": {"elapsed_ms": 110, "bits_per_s": 152000.0, "datagrams_per_s": 1000.0,
               "datagrams": 100, "payload_size": 19.0},
    "receiver": {"datagrams": 100, "payload_size": 19.0,
                 "spacing_ms": {"count": 99, "mean": 1.1}},
    "loss": {"known": True, "sent": 100, "received": 100, "lost": 0, "lost_percent": 0.0},
    "delay_variation": {"jitter_rfc3550_ms": 0.05, "pdv_ms": {"p95_minus_p50": 0.2}},
}


def summary(report, ok=True, failure=None, pause=1.0):
    return {"pause_ms": pause, "message_bytes": 16, "datagram_bytes": 19, "folder": "/f",
            "ok": ok, "failure": failure, "report": report}


def changed(**paths):
    """REPORT with some values replaced: "loss.lost": 48 and so on."""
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


# (what, summary, ran, result text begins, figures that must be None)
CASES = [
    ("healthy", summary(REPORT), True, "ran", []),
    ("48 % lost", summary(changed(loss__lost=48, loss__lost_percent=48.0, loss__received=52,
                                  receiver__datagrams=52)),
     True, "ran: 48 of 100 datagrams lost", []),
    ("a burst of 3 ms at pause 0",
     summary(changed(sender__elapsed_ms=3, sender__bits_per_s=5.0e6,
                     receiver__spacing_ms={"count": 99, "mean": 0.03}), pause=0.0),
     True, "ran: a burst of 3 ms, too short to give a rate",
     ["offered_bits_per_s", "received_bits_per_s"]),
    ("no delay at all", summary(changed(sender__elapsed_ms=0, sender__bits_per_s=None,
                                        receiver__spacing_ms={"count": 99, "mean": 0}), pause=0.0),
     True, "ran: a burst of 0 ms", ["offered_bits_per_s", "received_bits_per_s"]),
    ("pulsereport gives null rates", summary(changed(sender__bits_per_s=None,
                                                     sender__datagrams_per_s=None), pause=0.0),
     True, "ran", ["offered_bits_per_s"]),
    ("pulsereport leaves figures out", summary(changed(receiver__spacing_ms=KeyError,
                                                       delay_variation=KeyError)),
     True, "ran", ["received_bits_per_s", "jitter_ms", "pdv_p95_minus_p50_ms"]),
    ("loss not known", summary(changed(loss__known=False)), True, "ran: loss not known",
     ["loss_percent"]),
    ("figures of the wrong kind", summary(changed(sender__bits_per_s="fast",
                                                  loss__lost_percent=float("nan"))),
     True, "ran: loss not known", ["loss_percent"]),
    ("failed", summary(None, ok=False, failure="the time limit of 30 s passed: no datagram\nmore"),
     False, "failed: the time limit of 30 s passed: no datagram", ["offered_bits_per_s"]),
]

rows = []
for what, s, ran, result, nones in CASES:
    row = pp.row_of(s)
    rows.append(row)
    assert row["ran"] is ran, (what, row)
    assert "ok" not in row, (what, "a row's flag is `ran`, not `ok`")
    text = pp.result_text(row)
    assert text.startswith(result), (what, text)
    if ran and result == "ran":
        assert text == "ran", (what, text)
    for key in nones:
        assert row[key] is None, (what, key, row)
    json.dumps(row, allow_nan=False)

healthy, lossy = pp.result_text(rows[0]), pp.result_text(rows[1])
assert healthy != lossy, "a lossy row is labelled like a healthy one"
# The rate the pause gives stands in for a sender too short to time, at pause 1.
short_at_1 = pp.row_of(summary(changed(sender__elapsed_ms=3), pause=1.0))
assert short_at_1["offered_bits_per_s"] == 1000 * 19 * 8, short_at_1

table = pp.table_text(sorted(rows, key=pp.sort_key))
assert len(table.splitlines()) == len(rows) + 1, table
assert "48 of 100 datagrams lost" in table and "\nmore" not in table, table
xml.dom.minidom.parseString(pp.sweep_svg(rows, "sweep"))

# What the server program reports as bound is taken only in /proc's form.
options = types.SimpleNamespace(server_address=None, server_bind=None)
local = types.SimpleNamespace(local=True, text="local")
assert pp.server_address("0100007F:1F90", "1", options, local, local) == ("127.0.0.1", 8080, "127.0.0.1")
for bound, endian in [("FFFFFFFFFFFF:1F90", "1"), ("0100007F:1F90", "2"), ("0100007F:1F90\n", "1"),
                      ("0100007F", "1"), ("x", "")]:
    try:
        pp.server_address(bound, endian, options, local, local)
    except pp.Failure as error:
        assert "\n" not in pp.shown(str(error)), error
    else:
        raise AssertionError(f"bound {bound!r} {endian!r} was taken")

# Shown text: control characters and undecodable bytes as escapes.
assert pp.shown("a\nb\x1b[31m\udcff\x9b") == "a\\nb\\x1b[31m\\xff\\x9b"
print("pulsepair-rows: rows, bound addresses and shown text behave")
