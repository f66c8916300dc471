"""What pulsepair leaves and prints at the end: a sweep's table, JSON and
picture in its folder, and on standard output the report of each
measurement or the sweep's table."""

import argparse
import html
import json
import math
import os
import sys
from typing import Any, Callable, Dict, List, Optional, Sequence

from .common import EXIT_FAILED, EXIT_OK, format_number, shown, write_new
from .sweep import Row, row_of, sort_key, table_text

COLOURS = ("#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#17becf")
WIDTH, PANEL_H, LEFT, RIGHT, TOP = 840, 200, 80, 200, 50
PLOT_W = WIDTH - LEFT - RIGHT
PANELS = (("loss (%)", "loss_percent", 1), ("received (kbit/s)", "received_bits_per_s", 1000),
          ("jitter, RFC 3550 (ms)", "jitter_ms", 1))


class Axis:
    """A linear or logarithmic scale from data values to 0..1, with ticks."""

    def __init__(self, values: Sequence[float], logarithmic: bool, from_zero: bool):
        kept = [v for v in values if v is not None and (v > 0 or not logarithmic)] or [1.0]
        self.log = logarithmic
        lo, hi = min(kept), max(kept)
        self.lo: float
        self.hi: float
        if logarithmic:
            self.lo, self.hi = math.floor(math.log10(lo)), math.ceil(math.log10(hi))
        else:
            self.lo, self.hi = (0 if from_zero else lo), hi * 1.1 if hi > 0 else 1
        if self.hi <= self.lo:
            self.hi = self.lo + 1

    def unit(self, value: float) -> float:
        value = math.log10(max(value, 1e-12)) if self.log else value
        return (value - self.lo) / (self.hi - self.lo)

    def ticks(self) -> List[float]:
        if self.log:
            return [10.0 ** e for e in range(int(self.lo), int(self.hi) + 1)]
        return [self.lo + (self.hi - self.lo) * i / 4 for i in range(5)]


def tick_text(value: float) -> str:
    if value >= 1000:
        return f"{value:,.0f}"
    return f"{value:.3g}"


def panel_svg(index: int, label: str, key: str, scale: float, usable: List[Row], x_axis: Axis,
              wide: bool, colour: Dict[int, str]) -> List[str]:
    """One panel of a sweep's picture: `key` over the offered rate."""
    y0 = TOP + index * (PANEL_H + 60)
    values = [r[key] / scale for r in usable if r[key] is not None]
    # Rates span what the offered rates span, so they share its scale.
    y_axis = Axis(values, wide and key == "received_bits_per_s", from_zero=True)
    x_of: Callable[[float], float] = lambda value: LEFT + x_axis.unit(value) * PLOT_W
    y_of: Callable[[float], float] = lambda value: y0 + PANEL_H - y_axis.unit(value) * PANEL_H
    out = [f'<rect x="{LEFT}" y="{y0}" width="{PLOT_W}" height="{PANEL_H}" '
           f'fill="none" stroke="#888"/>',
           f'<text x="{LEFT}" y="{y0 - 12}" text-anchor="start">'
           f'{html.escape(label)}{", logarithmic" if y_axis.log else ""}</text>']
    for tick in y_axis.ticks():
        y = y_of(tick)
        out.append(f'<line x1="{LEFT}" y1="{y:.1f}" x2="{LEFT + PLOT_W}" y2="{y:.1f}" '
                   f'stroke="#ddd"/>')
        out.append(f'<text x="{LEFT - 6}" y="{y + 4:.1f}" text-anchor="end">'
                   f'{tick_text(tick)}</text>')
    for tick in x_axis.ticks():
        out.append(f'<text x="{x_of(tick):.1f}" y="{y0 + PANEL_H + 16}" text-anchor="middle">'
                   f'{tick_text(tick)}</text>')
    out.append(f'<text x="{LEFT + PLOT_W / 2}" y="{y0 + PANEL_H + 34}" text-anchor="middle">'
               f'offered rate (kbit/s{", logarithmic" if x_axis.log else ""})</text>')
    for size in colour:
        points = sorted(((x_of(r["offered_bits_per_s"] / 1000), y_of(r[key] / scale), r)
                         for r in usable if r["datagram_bytes"] == size and r[key] is not None),
                        key=lambda point: point[:2])
        if len(points) > 1:
            path = " ".join(f"{x:.1f},{y:.1f}" for x, y, _ in points)
            out.append(f'<polyline points="{path}" fill="none" stroke="{colour[size]}"/>')
        for x, y, r in points:
            tip = (f'{r["datagram_bytes"]} B, pause {format_number(r["pause_ms"])} ms: '
                   f'{r[key] / scale:.4g}')
            out.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="3.5" fill="{colour[size]}">'
                       f'<title>{html.escape(tip)}</title></circle>')
    return out


def sweep_svg(rows: List[Row], title: str) -> str:
    """Three panels over the offered rate: loss, received rate, jitter."""
    height = TOP + len(PANELS) * (PANEL_H + 60) + 20
    usable = [r for r in rows if r["offered_bits_per_s"]]
    offered = [r["offered_bits_per_s"] / 1000 for r in usable]
    wide = bool(offered) and max(offered) / min(offered) > 20
    x_axis = Axis(offered, wide, from_zero=False)
    sizes = sorted({r["datagram_bytes"] for r in rows})
    colour = {size: COLOURS[i % len(COLOURS)] for i, size in enumerate(sizes)}
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{WIDTH}" height="{height}" fill="white"/>',
           f'<text x="{LEFT}" y="22" font-size="15">{html.escape(title)}</text>']
    for index, (label, key, scale) in enumerate(PANELS):
        out += panel_svg(index, label, key, scale, usable, x_axis, wide, colour)
    for i, size in enumerate(sizes):
        y = TOP + 10 + i * 18
        out.append(f'<rect x="{WIDTH - RIGHT + 20}" y="{y - 9}" width="12" height="12" '
                   f'fill="{colour[size]}"/>')
        out.append(f'<text x="{WIDTH - RIGHT + 38}" y="{y + 1}">{size}-byte datagrams</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def sweep_title(options: argparse.Namespace) -> str:
    if options.direction == "download":
        return f"pulsepair {options.direction}: {options.server} to {options.client}"
    return f"pulsepair upload: {options.client} to {options.server}"


def finish_sweep(options: argparse.Namespace, parent: str,
                 summaries: List[Dict[str, Any]]) -> None:
    """sweep.txt, sweep.json and sweep.svg in the sweep's folder; the table
    (or its JSON) on standard output."""
    rows = sorted((row_of(s) for s in summaries), key=sort_key)
    text = table_text(rows) if rows else "no measurement was made\n"
    write_new(os.path.join(parent, "sweep.txt"), text.encode())
    write_new(os.path.join(parent, "sweep.json"),
              (json.dumps({"measurements": rows}, indent=2) + "\n").encode())
    write_new(os.path.join(parent, "sweep.svg"), sweep_svg(rows, sweep_title(options)).encode())
    if options.json:
        json.dump({"folder": parent, "measurements": rows}, sys.stdout, indent=2)
        print()
    else:
        sys.stdout.write(text)
        print(f"records, sweep.txt, sweep.json and sweep.svg: {shown(parent)}")


def finish(options: argparse.Namespace, sweep: bool, parent: str,
           summaries: List[Dict[str, Any]], stopped: Optional[int]) -> int:
    """Prints the results; returns pulsepair's exit status."""
    if sweep:
        finish_sweep(options, parent, summaries)
    else:
        for summary in summaries:
            if options.json:
                json.dump({"folder": summary["folder"], "measurements": [summary]},
                          sys.stdout, indent=2)
                print()
            elif summary["ok"]:
                with open(os.path.join(summary["folder"], "report.txt"), "rb") as report:
                    sys.stdout.flush()
                    sys.stdout.buffer.write(report.read())
                print(f"\nrecords and report: {shown(summary['folder'])}")
    sys.stdout.flush()
    if stopped is not None:
        return 128 + stopped
    return EXIT_OK if summaries and all(s["ok"] for s in summaries) else EXIT_FAILED
