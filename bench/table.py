#!/usr/bin/env python3
"""Runs the benchmark programs several times, alternating between them, and prints one table: each
figure ("ROW/ours") beside its baseline ("ROW/base") from the same run, as the median over the runs of
the per-run ratio. A figure is the benchmark's time, or, when it carries counters named "NAME [bytes]"
or "NAME [cpu]" (CPU seconds per second), one figure "ROW NAME" per counter instead. Each figure with a
goal (GOALS below) shows it beside the ratio, and "MISS" when the median is outside it.
Figures measured at three or more sizes ("1k", "10k", ...) also get their growth exponent printed.
Usage: table.py RUNS PROGRAM..."""
import json
import math
import re
import statistics
import subprocess
import sys

NAME = re.compile(r"^(.*)/(ours|base)(/.*)?$")
COUNTER = re.compile(r"^(.*) \[(bytes|cpu)\]$")

# The goals, by figure name: ("ratio", at most this median ratio) or ("ours", at most this median of our
# own figure, in the figure's unit: seconds, or CPU seconds per second). The first matching row counts.
GOALS = [
    (r"start to first answer window", ("ratio", 1.2)),
    (r"bridge (app_state|owner name)", ("ratio", 1.5)),
    (r"bridge modules list", ("ours", 2e-3)),
    (r"outgoing record 4 KiB disk", ("ratio", 1.5)),
    (r"outgoing record 256 KiB disk", ("ratio", 1.3)),
    (r"private write 1 KiB tmpfs", ("ratio", 2.0)),
    (r"idle (window|bridge) cpu", ("ours", 0.0005)),
    # Kept: our JSON and SHA-256 faster than the libraries beside them, pages flat or sub-linear. A page
    # figure compares the same work at two sizes, so its ratio is 1 give or take the noise of two runs;
    # the rows at the smallest size are the same work twice and carry no goal.
    (r"json .*|sha256 .*", ("ratio", 1.0)),
    (r"(thread page|workspace snapshot) (10k|100k) events|inbox page, (1,000|10,000) messages"
     r"|records page (10k|100k) rows", ("ratio", 1.1)),
    (r"module list, 10k receipts", ("ratio", 2.0)),
]


def goal_of(row):
    for pattern, goal in GOALS:
        if re.fullmatch(pattern, row):
            return goal
    return None


def goal_text(goal, kind):
    if goal is None:
        return "-"
    what, limit = goal
    if what == "ratio":
        return f"<= {limit:g}x"
    return "<= " + pretty(limit, kind)


def misses(goal, ours, ratio):
    if goal is None:
        return False
    what, limit = goal
    if what == "ratio":
        return ratio is not None and ratio > limit
    return ours > limit


def run_once(program):
    done = subprocess.run([program, "--benchmark_format=json", "--benchmark_min_time=0.2"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{program} failed ({done.returncode}):\n{done.stderr}")
    out = done.stdout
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


SIZE = re.compile(r"^(.*?)(\d+)k( .*)$")


def growth(order, medians):
    """Rows that differ only in a size ("1k", "10k", "50k"): the exponent of our figure's growth between
    each size and the next (1 is linear, 0 flat)."""
    families = {}
    for row, kind in order:
        m = SIZE.match(row)
        if m:
            families.setdefault((m.group(1), m.group(3), kind), []).append((int(m.group(2)) * 1000, medians[(row, kind)]))
    lines = []
    for (head, tail, kind), sizes in families.items():
        if len(sizes) < 3:
            continue
        sizes.sort()
        steps = [f"{math.log(b[1] / a[1]) / math.log(b[0] / a[0]):.2f} ({a[0] // 1000}k-{b[0] // 1000}k)"
                 for a, b in zip(sizes, sizes[1:]) if a[1] > 0 and b[1] > 0]
        lines.append(f"{head}N{tail}: " + ", ".join(steps))
    return lines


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
    print(f"{'figure':<{width}}  {'ours':>10}  {'baseline':>10}  {'ratio':>6}  {'goal':>10}  runs")
    medians = {}
    for row, kind in order:
        pairs = samples[(row, kind)]
        medians[(row, kind)] = statistics.median(p[0] for p in pairs)
        ours = statistics.median(p[0] for p in pairs)
        base = statistics.median(p[1] for p in pairs)
        # An idle baseline can use no measurable CPU at all: then there is no ratio.
        ratios = [p[0] / p[1] for p in pairs if p[1] > 0]
        median_ratio = statistics.median(ratios) if ratios else None
        ratio = f"{median_ratio:>5.2f}x" if ratios else f"{'-':>6}"
        goal = goal_of(row)
        mark = "  MISS" if misses(goal, ours, median_ratio) else ""
        print(f"{row:<{width}}  {pretty(ours, kind):>10}  {pretty(base, kind):>10}  {ratio}  "
              f"{goal_text(goal, kind):>10}  {len(pairs)}{mark}")
    lines = growth(order, medians)
    if lines:
        print("growth exponents of our figures, size to size (1 = linear, 0 = flat):")
        for line in lines:
            print("  " + line)


if __name__ == "__main__":
    main()
