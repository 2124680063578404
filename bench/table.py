#!/usr/bin/env python3
"""Runs the benchmark programs several times, alternating between them, and prints one table: each
figure ("ROW/ours") beside its baseline ("ROW/base") from the same run, as the median over the runs of
the per-run ratio. A figure is the benchmark's time, or, when it carries counters named "NAME [bytes]"
or "NAME [cpu]" (CPU seconds per second), one figure "ROW NAME" per counter instead. Each figure with a
goal (GOALS below) shows it beside the ratio, and "MISS" when the median is outside it. Below the table
come the label of each measured row (what a benchmark says of what it measured, from the last run) and
each row a run skipped, with its reason, so that a row missing from the table says why.
The "spread" column holds the lowest and highest of the runs' ratios; each CPU figure (the idle rows, which
move with the machine more than the others) also gets a line below the table with the lowest and highest
of our figure and of the baseline's over the runs, so that a median can be judged on this machine.
Rows that differ only in one size ("thread page 1k events", "records page 100k rows", "inbox page, 1,000
messages") form a family; a family measured at three or more sizes gets a line below the table with its
growth exponent: the least-squares slope of log(median figure) over log(size), ours and the baseline's
(0 is flat, 1 is linear in the size).
Usage: table.py RUNS PROGRAM..."""
import json
import math
import re
import statistics
import subprocess
import sys

NAME = re.compile(r"^(.*)/(ours|base)(/.*)?$")
COUNTER = re.compile(r"^(.*) \[(bytes|cpu)\]$")
# A size in a row's name: the last number that starts a word, with thousands commas and an optional
# multiplier ("1k", "100k", "1,000", "4 KiB", "2M"), followed by the rest of the name or its end.
SIZE = re.compile(r"^(?P<head>(?:.*\s)?)(?P<number>\d+(?:,\d{3})*(?:\.\d+)?)"
                  r"(?P<unit> ?(?:k|K|M|KiB|MiB|GiB))?(?P<tail>(?:[\s,:].*)?)$")
MULTIPLIERS = {None: 1, "k": 1e3, "K": 1e3, "M": 1e6, "KiB": 2**10, "MiB": 2**20, "GiB": 2**30}

# The goals, by figure name: ("ratio", at most this median ratio) or ("ours", at most this median of our
# own figure, in the figure's unit: seconds, or CPU seconds per second). The first matching row counts.
GOALS = [
    (r"start to first answer window", ("ratio", 1.2)),
    (r"bridge (app_state|owner name)", ("ratio", 1.5)),
    (r"bridge modules list", ("ours", 2e-3)),
    (r"outgoing record 4 KiB disk", ("ratio", 1.5)),
    (r"outgoing record 256 KiB disk", ("ratio", 1.3)),
    (r"private write 1 KiB tmpfs", ("ratio", 2.0)),
    # The idle window against the bare window of the same engine in the same run. On a first start's core
    # setup screen the page is all but still: at most 1.3 times an empty page. On Home with the world clocks
    # shown it keeps its fixed work (the journal loop's requests every 2.5 s, the clocks redrawn every 15 s):
    # at most three times. The program in bridge mode has no engine of its own to set beside it, so its idle
    # share keeps a figure.
    (r"idle window cpu", ("ratio", 1.3)),
    (r"idle window, clocks shown cpu", ("ratio", 3.0)),
    (r"idle bridge cpu", ("ours", 0.0005)),
    # Kept: our JSON and SHA-256 faster than the libraries beside them, pages flat or sub-linear. A page
    # figure compares the same work at two sizes, so its ratio is 1 give or take the noise of two runs;
    # the rows at the smallest size are the same work twice and carry no goal.
    (r"json .*|sha256 .*", ("ratio", 1.0)),
    (r"inbox page, (1,000|10,000) messages|records page (10k|100k) rows", ("ratio", 1.1)),
    # Every thread page and workspace snapshot reads the whole House journal and cuts or counts it here,
    # so its cost grows linearly with the journal: against the work at 1k events repeated as often as the
    # journal is larger, linear is a ratio of 1, worse than linear above it. Its memory is the House's
    # answer and that answer parsed once: a small multiple of the answer's size at every length.
    (r"(thread page|workspace snapshot) (10k|100k) events", ("ratio", 1.2)),
    (r"(thread page|workspace snapshot) memory (1k|10k|100k) events most held", ("ratio", 8.0)),
    (r"module list, 10k receipts", ("ratio", 2.0)),
    # A turn send checks and rewrites the whole turn store: against the send at 1,000 turns repeated as often
    # as the store is larger, linear is a ratio of 1. Its heap grows only with the turns it keeps: the
    # resident growth at most twice the kept growth, and one send holds about one store's text at once.
    (r"turn send (10,000|50,000) turns", ("ratio", 1.0)),
    (r"turn send memory .* turns resident a send", ("ratio", 2.0)),
    (r"turn send memory .* turns most held", ("ratio", 1.5)),
    # A folder page of 20 messages reads 21 resources on one kept connection: on loopback at most four
    # times one profile read on a connection of its own.
    (r"mail folder page 20 messages", ("ratio", 4.0)),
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


def size_of(row):
    """(family, size, label): the row's name with its size written "N", the size as a number, and the size
    as the name writes it; None when the name holds no size."""
    m = SIZE.match(row)
    if not m:
        return None
    unit = m.group("unit") or ""
    number = float(m.group("number").replace(",", ""))
    return (f"{m.group('head')}N{m.group('tail')}", number * MULTIPLIERS[unit.strip() or None],
            m.group("number") + unit)


def slope(points):
    """Least-squares slope of log(y) over log(x); points are (x, y) with x and y above 0."""
    xs = [math.log(x) for x, _ in points]
    ys = [math.log(y) for _, y in points]
    mx = sum(xs) / len(xs)
    my = sum(ys) / len(ys)
    spread = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / spread


def growth(medians):
    """Families of rows at three or more distinct sizes: [(family, kind, size labels from the smallest,
    our exponent, the baseline's exponent)], in the order their first row appears. medians is
    [((row, kind), ours, base)]; an exponent is None when fewer than two of its figures are above 0."""
    families = {}
    order = []
    for (row, kind), ours, base in medians:
        named = size_of(row)
        if named is None:
            continue
        key = (named[0], kind)
        if key not in families:
            order.append(key)
        families.setdefault(key, {})[named[1]] = (ours, base, named[2])
    lines = []
    for family, kind in order:
        by_size = families[(family, kind)]
        if len(by_size) < 3:
            continue
        sizes = sorted(by_size)
        ours = [(x, by_size[x][0]) for x in sizes if by_size[x][0] > 0]
        base = [(x, by_size[x][1]) for x in sizes if by_size[x][1] > 0]
        lines.append((family, kind, [by_size[x][2] for x in sizes],
                      slope(ours) if len(ours) >= 2 else None,
                      slope(base) if len(base) >= 2 else None))
    return lines


def exponent_text(exponent):
    return "-" if exponent is None else f"{exponent:.2f}"


def run_once(program, notes):
    """The run's figures; notes[(row, "label" or "skipped")] takes each row's label and skip reason."""
    done = subprocess.run([program, "--benchmark_format=json", "--benchmark_min_time=0.2"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{program} failed ({done.returncode}):\n{done.stderr}")
    out = done.stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        m = NAME.match(b["name"])
        if m and b.get("error_occurred"):
            notes.setdefault((b["name"], "skipped"), []).append(b.get("error_message", ""))
        if m and b.get("label") and not b.get("error_occurred"):
            notes[(b["name"], "label")] = b["label"]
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
    notes = {}
    for _ in range(runs):
        for program in programs:
            for row, pair in run_once(program, notes).items():
                if "ours" not in pair or "base" not in pair:
                    continue
                if row not in samples:
                    order.append(row)
                samples.setdefault(row, []).append((pair["ours"], pair["base"]))
    width = max([len(r[0]) for r in order] + [10])
    print("figures are medians over the runs; ratio = our figure / the baseline's (median of the runs' ratios)")
    print(f"{'figure':<{width}}  {'ours':>10}  {'baseline':>10}  {'ratio':>6}  {'spread':>13}  {'goal':>10}  runs")
    medians = []
    spreads = []
    for row, kind in order:
        pairs = samples[(row, kind)]
        ours = statistics.median(p[0] for p in pairs)
        base = statistics.median(p[1] for p in pairs)
        medians.append(((row, kind), ours, base))
        # An idle baseline can use no measurable CPU at all: then there is no ratio.
        ratios = [p[0] / p[1] for p in pairs if p[1] > 0]
        median_ratio = statistics.median(ratios) if ratios else None
        ratio = f"{median_ratio:>5.2f}x" if ratios else f"{'-':>6}"
        spread = f"{min(ratios):.2f}-{max(ratios):.2f}x" if ratios else "-"
        goal = goal_of(row)
        mark = "  MISS" if misses(goal, ours, median_ratio) else ""
        print(f"{row:<{width}}  {pretty(ours, kind):>10}  {pretty(base, kind):>10}  {ratio}  {spread:>13}  "
              f"{goal_text(goal, kind):>10}  {len(pairs)}{mark}")
        if kind == "cpu":
            spreads.append((row, pairs))
    if spreads:
        print()
        print("spread of the CPU figures over the runs, lowest to highest")
        for row, pairs in spreads:
            ours = [p[0] for p in pairs]
            base = [p[1] for p in pairs]
            print(f"{row}: ours {pretty(min(ours), 'cpu')} to {pretty(max(ours), 'cpu')}, "
                  f"baseline {pretty(min(base), 'cpu')} to {pretty(max(base), 'cpu')}, over {len(pairs)} runs")
    if notes:
        print()
        for (name, what), note in notes.items():
            if what == "label":
                print(f"{name}: {note}")
            else:
                print(f"{name}: skipped in {len(note)} of {runs} runs: {'; '.join(sorted(set(note)))}")
    families = growth(medians)
    if families:
        print()
        print("growth: slope of log(median figure) over log(size), least squares (0 flat, 1 linear)")
        for family, kind, labels, ours, base in families:
            name = family if kind == "time" else f"{family} [{kind}]"
            print(f"{name} at {', '.join(labels)}: ours {exponent_text(ours)}, baseline {exponent_text(base)}")


if __name__ == "__main__":
    main()
