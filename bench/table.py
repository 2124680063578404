#!/usr/bin/env python3
"""Runs the benchmark programs several times, alternating between them, and prints one table: each
figure ("ROW/ours") beside its baseline ("ROW/base") from the same run, as the median over the runs of
the per-run ratio. Usage: table.py RUNS PROGRAM..."""
import json
import re
import statistics
import subprocess
import sys

NAME = re.compile(r"^(.*)/(ours|base)(/.*)?$")


def run_once(program):
    out = subprocess.run([program, "--benchmark_format=json", "--benchmark_min_time=0.2"],
                         check=True, capture_output=True, text=True).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        m = NAME.match(b["name"])
        if not m or b.get("error_occurred"):
            continue
        row = m.group(1)  # names are unique without Google Benchmark's argument suffixes
        unit = b["time_unit"]
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[unit]
        figures.setdefault(row, {})[m.group(2)] = b["real_time"] * scale
    return figures


def pretty(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def main():
    runs = int(sys.argv[1])
    programs = sys.argv[2:]
    samples = {}  # row -> list of (ours, base)
    order = []
    for _ in range(runs):
        for program in programs:
            for row, pair in run_once(program).items():
                if "ours" not in pair or "base" not in pair:
                    continue
                if row not in samples:
                    order.append(row)
                samples.setdefault(row, []).append((pair["ours"], pair["base"]))
    width = max([len(r) for r in order] + [10])
    print("times are medians over the runs; ratio = our time / the baseline's time (median of the runs' ratios)")
    print(f"{'figure':<{width}}  {'ours':>10}  {'baseline':>10}  {'ratio':>6}  runs")
    for row in order:
        pairs = samples[row]
        ours = statistics.median(p[0] for p in pairs)
        base = statistics.median(p[1] for p in pairs)
        ratio = statistics.median(p[0] / p[1] for p in pairs)
        print(f"{row:<{width}}  {pretty(ours):>10}  {pretty(base):>10}  {ratio:>5.2f}x  {len(pairs)}")


if __name__ == "__main__":
    main()
