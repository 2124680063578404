#!/usr/bin/env python3
"""Runs the benchmark programs several times, alternating between them, and prints one table: each
figure ("ROW/ours") beside its baseline ("ROW/base") from the same run, as the median over the runs of
the per-run ratio. A figure is the benchmark's time, or, when it carries counters named "NAME [bytes]"
or "NAME [cpu]" (CPU seconds per second), one figure "ROW NAME" per counter instead.
Usage: table.py RUNS PROGRAM..."""
import json
import re
import statistics
import subprocess
import sys

NAME = re.compile(r"^(.*)/(ours|base)(/.*)?$")
COUNTER = re.compile(r"^(.*) \[(bytes|cpu)\]$")


def run_once(program):
    out = subprocess.run([program, "--benchmark_format=json", "--benchmark_min_time=0.2"],
                         check=True, capture_output=True, text=True).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        m = NAME.match(b["name"])
        if not m or b.get("error_occurred"):
            continue
        row = m.group(1)  # names are unique without Google Benchmark's argument suffixes
        counters = [(COUNTER.match(key), value) for key, value in b.items()]
        counters = [(c, value) for c, value in counters if c]
        for c, value in counters:
            figures.setdefault((f"{row} {c.group(1)}", c.group(2)), {})[m.group(2)] = value
        if not counters:
            unit = b["time_unit"]
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[unit]
            figures.setdefault((row, "time"), {})[m.group(2)] = b["real_time"] * scale
    return figures


def pretty(value, kind):
    if kind == "bytes":
        return f"{value / 2**20:.3g} MiB"
    if kind == "cpu":
        return f"{value * 100:.2g} %"
    return pretty_time(value)


def pretty_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def main():
    runs = int(sys.argv[1])
    programs = sys.argv[2:]
    samples = {}  # (row, kind) -> list of (ours, base)
    order = []
    for _ in range(runs):
        for program in programs:
            for row, pair in run_once(program).items():
                if "ours" not in pair or "base" not in pair:
                    continue
                if row not in samples:
                    order.append(row)
                samples.setdefault(row, []).append((pair["ours"], pair["base"]))
    width = max([len(r[0]) for r in order] + [10])
    print("figures are medians over the runs; ratio = our figure / the baseline's (median of the runs' ratios)")
    print(f"{'figure':<{width}}  {'ours':>10}  {'baseline':>10}  {'ratio':>6}  runs")
    for row, kind in order:
        pairs = samples[(row, kind)]
        ours = statistics.median(p[0] for p in pairs)
        base = statistics.median(p[1] for p in pairs)
        # An idle baseline can use no measurable CPU at all: then there is no ratio.
        ratios = [p[0] / p[1] for p in pairs if p[1] > 0]
        ratio = f"{statistics.median(ratios):>5.2f}x" if ratios else f"{'-':>6}"
        print(f"{row:<{width}}  {pretty(ours, kind):>10}  {pretty(base, kind):>10}  {ratio}  {len(pairs)}")


if __name__ == "__main__":
    main()
