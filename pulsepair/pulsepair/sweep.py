"""A sweep's rows: the figures of each measurement, taken from pulsereport's
JSON as it gives them (a rate it cannot time is null there, with its
reason), and the table they make."""

import math
from typing import Any, Dict, List, Optional, Tuple

from .common import format_number

Row = Dict[str, Any]


def number(value: object) -> Optional[float]:
    """A figure from pulsereport's JSON, or None where it has none (null,
    missing, or not a number)."""
    if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value):
        return value
    return None


def part(report: Dict[str, Any], key: str) -> Dict[str, Any]:
    """A section of pulsereport's JSON; empty when it is missing or no object."""
    value = report.get(key)
    return value if isinstance(value, dict) else {}


def rate(side: Dict[str, Any], key: str, reason_key: str, what: str,
         notes: List[str]) -> Optional[float]:
    """pulsereport's rate, or None with its reason among the notes."""
    value = number(side.get(key))
    reason = side.get(reason_key)
    if value is None and isinstance(reason, str) and reason:
        notes.append(f"no {what} rate: {reason}")
    return value


def row_of(summary: Dict[str, Any]) -> Row:
    """The figures of one measurement for the table. `ran` says whether
    the measurement was made and reported, nothing more; `notes` says what
    sets the row apart from a healthy one (loss, a burst too short to time)."""
    row: Row = {"pause_ms": summary["pause_ms"], "message_bytes": summary["message_bytes"],
                "datagram_bytes": summary["datagram_bytes"], "folder": summary["folder"],
                "ran": bool(summary["ok"]), "failure": summary["failure"], "notes": [],
                "offered_bits_per_s": None, "offered_datagrams_per_s": None,
                "received_bits_per_s": None, "loss_percent": None, "jitter_ms": None,
                "pdv_p95_minus_p50_ms": None}
    report = summary.get("report")
    if not isinstance(report, dict):
        return row
    sender, receiver = part(report, "sender"), part(report, "receiver")
    if summary["pause_ms"] >= 1 and number(sender.get("bits_per_s")) is None:
        # Too short a run for the sender's clock: the pause alone gives the
        # rate offered.
        row["offered_datagrams_per_s"] = 1000 / math.floor(summary["pause_ms"])
        row["offered_bits_per_s"] = row["offered_datagrams_per_s"] * summary["datagram_bytes"] * 8
    else:
        row["offered_bits_per_s"] = rate(sender, "bits_per_s", "rate_reason", "offered",
                                         row["notes"])
        row["offered_datagrams_per_s"] = number(sender.get("datagrams_per_s"))
    # The receiver's elapsed time includes its wait for the stream; its
    # stream rate spans the first arrival to the last.
    row["received_bits_per_s"] = rate(receiver, "stream_bits_per_s", "stream_rate_reason",
                                      "received", row["notes"])
    loss = part(report, "loss")
    row["loss_percent"] = number(loss.get("lost_percent")) if loss.get("known") else None
    if row["loss_percent"] is None:
        row["notes"].append("loss not known")
    elif number(loss.get("lost")):
        row["notes"].append(f"{loss['lost']} of {loss.get('sent')} datagrams lost")
    variation = part(report, "delay_variation")
    row["jitter_ms"] = number(variation.get("jitter_rfc3550_ms"))
    row["pdv_p95_minus_p50_ms"] = number(part(variation, "pdv_ms").get("p95_minus_p50"))
    return row


def result_text(row: Row) -> str:
    """The table's last column: whether it ran, and what marks the row."""
    if not row["ran"]:
        return "failed: " + ((row["failure"] or "failed").splitlines() or ["failed"])[0]
    return "ran" + (": " + "; ".join(row["notes"]) if row["notes"] else "")


def sort_key(row: Row) -> Tuple[bool, float, int, float]:
    offered = row["offered_bits_per_s"]
    return (offered is None, offered or 0, row["datagram_bytes"], row["pause_ms"])


def fmt(value: Optional[float], digits: int = 2) -> str:
    return "-" if value is None else f"{value:.{digits}f}"


def kbit(value: Optional[float]) -> Optional[float]:
    return None if value is None else value / 1000


def table_text(rows: List[Row]) -> str:
    head = ("pause ms", "bytes", "offered kbit/s", "received kbit/s", "loss %", "jitter ms",
            "PDV p95-p50 ms", "result")
    lines = []
    for row in rows:
        lines.append((format_number(row["pause_ms"]), str(row["datagram_bytes"]),
                      fmt(kbit(row["offered_bits_per_s"])), fmt(kbit(row["received_bits_per_s"])),
                      fmt(row["loss_percent"]), fmt(row["jitter_ms"], 3),
                      fmt(row["pdv_p95_minus_p50_ms"], 3),
                      result_text(row)))
    widths = [max(len(h), *(len(line[i]) for line in lines)) for i, h in enumerate(head)]
    out = ["  ".join(h.ljust(w) for h, w in zip(head, widths)).rstrip()]
    for line in lines:
        out.append("  ".join(c.ljust(w) for c, w in zip(line, widths)).rstrip())
    return "\n".join(out) + "\n"
