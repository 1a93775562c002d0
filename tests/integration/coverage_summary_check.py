#!/usr/bin/env python3
"""Recomputes the sample-partition summary files of a depth-of-coverage run from its per-locus
file and compares them with the files written.

Usage: coverage_summary_check.py DEPTH INTERVALS.bed SCALE LOW HIGH BINS THRESHOLD...
DEPTH is the per-locus file (default partition, any number of samples); the summary files are
DEPTH.sample_*. The BED holds the run's intervals, none touching another. Prints each
difference and exits 1 when there is one.
"""
import math
import sys


def edges_of(scale, low, high, bins):
    if scale == "log":
        edges = [0]
        low = max(low, 1)
        edges.append(low)
        step = math.log10(high - low) / bins
        for k in range(1, bins):
            edges.append(max(low + int(10 ** ((k - 1) * step)), edges[-1] + 1))
        edges.append(high)
        return edges
    step = (high - low) / bins
    if step < 1.0:
        bins, step = high - low, 1.0
    edges = [low + round(k * step) for k in range(bins + 1)]
    return ([0] + edges) if low > 0 else edges


class Layout:
    def __init__(self, edges):
        self.edges = edges
        self.high = edges[-1]

    def bin(self, d):
        if d >= self.high:
            return len(self.edges) - 1
        j = 0
        while j + 1 < len(self.edges) and self.edges[j + 1] <= d:
            j += 1
        return j

    def edge(self, j):
        return self.edges[j] if j < len(self.edges) else self.high


def histogram(layout, depths):
    h = [0] * len(layout.edges)
    for d in depths:
        h[layout.bin(d)] += 1
    return h


def quantile(layout, h, q):
    loci = sum(h)
    target = q * loci
    reported = 1
    if target > 0:
        running = 0
        for i, c in enumerate(h):
            running += c
            if running >= target:
                break
        reported = i + 1
    return ">%d" % layout.high if reported >= len(h) else "%d" % layout.edge(reported)


def above(layout, h, t):
    loci = sum(h)
    return 0.0 if loci == 0 else sum(h[layout.bin(t):]) * 100.0 / loci + 1e-12


def mean(a, b):
    return "%.2f" % (a / b + 1e-12 if a and b else 0)


def key_cells(layout, depths, divisor, thresholds):
    h = histogram(layout, depths)
    cells = ["%d" % sum(depths), mean(sum(depths), divisor)] + [quantile(layout, h, q) for q in (0.25, 0.5, 0.75)]
    return cells + ["%.1f" % above(layout, h, t) for t in thresholds]


def main():
    path, bed, scale = sys.argv[1], sys.argv[2], sys.argv[3]
    low, high, bins = (int(x) for x in sys.argv[4:7])
    thresholds = [int(x) for x in sys.argv[7:]]
    layout = Layout(edges_of(scale, low, high, bins))
    rows = [line.rstrip("\n").split("\t") for line in open(path)]
    head, rows = rows[0], rows[1:]
    keys = [c[: -len("_Depth")] for c in head[3:]]
    loci = [(r[0].rsplit(":", 1)[0], int(r[0].rsplit(":", 1)[1]), int(r[1]), [int(x) for x in r[3:]]) for r in rows]
    per_key = [[l[3][k] for l in loci] for k in range(len(keys))]
    total = sum(l[2] for l in loci)
    expected = {}

    lines = ["sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3" +
             "".join("\t%%_bases_above_%d" % t for t in thresholds)]
    for k, name in enumerate(keys):
        lines.append("\t".join([name] + key_cells(layout, per_key[k], len(loci), thresholds)))
    lines.append("Total\t%d\t%s\tN/A\tN/A\tN/A" % (total, mean(total, len(loci))))
    expected["summary"] = lines

    n = len(layout.edges)
    lines = ["Sources_of_reads" + "".join("\tfrom_%d_to_%d)" % (layout.edge(j - 1), layout.edge(j)) for j in range(1, n)) +
             "\tfrom_%d_to_inf" % layout.edge(n - 1)]
    hists = [histogram(layout, d) for d in per_key]
    lines += ["\t".join([name] + ["%d" % c for c in hists[k]]) for k, name in enumerate(keys)]
    expected["statistics"] = lines

    counts = ["".join("\tgte_%d" % layout.edge(j) for j in range(n))]
    props = list(counts)
    for k, name in enumerate(keys):
        cum = [sum(hists[k][j:]) for j in range(n)]
        counts.append("\t".join([name] + ["%d" % c for c in cum]))
        props.append("\t".join([name] + ["%.2f" % (c / cum[0] if cum[0] else 0) for c in cum]))
    expected["cumulative_coverage_counts"] = counts
    expected["cumulative_coverage_proportions"] = props

    order = {}
    for l in loci:
        order.setdefault(l[0], len(order))
    intervals = sorted(((f[0], int(f[1]), int(f[2])) for f in (l.split() for l in open(bed)) if f),
                       key=lambda i: (order.get(i[0], len(order)), i[1]))
    lines = ["Target\ttotal_coverage\taverage_coverage" + "".join(
        "".join("\t%s_%s" % (name, c) for c in ("total_cvg", "mean_cvg", "granular_Q1", "granular_median", "granular_Q3")) +
        "".join("\t%s_%%_above_%d" % (name, t) for t in thresholds) for name in keys)]
    medians = [[0] * n for _ in keys]
    for contig, start, end in intervals:
        inside = [l for l in loci if l[0] == contig and start < l[1] <= end]
        if not inside:
            continue
        row = ["%s:%d-%d" % (contig, start + 1, end), "%d" % sum(l[2] for l in inside), mean(sum(l[2] for l in inside), len(inside))]
        values = []
        for k in range(len(keys)):
            depths = [l[3][k] for l in inside]
            row += key_cells(layout, depths, len(inside), thresholds)
            h = histogram(layout, depths)
            running, i = 0, 0
            for i, c in enumerate(h):
                running += c
                if running >= 0.5 * len(depths):
                    break
            values.append(layout.edge(i))
        for rank, v in enumerate(sorted(values, reverse=True)):
            medians[rank][layout.bin(int(v))] += 1
        lines.append("\t".join(row))
    expected["interval_summary"] = lines
    lines = ["".join("\tdepth>=%d" % layout.edge(j) for j in range(n))]
    for rank, h in enumerate(medians):
        lines.append("\t".join(["At_least_%d_samples" % (rank + 1)] + ["%d" % sum(h[j:]) for j in range(n)]))
    expected["interval_statistics"] = lines

    bad = 0
    for suffix, want in expected.items():
        got = open("%s.sample_%s" % (path, suffix)).read().split("\n")
        if got and got[-1] == "":
            got.pop()
        if got != want:
            bad += 1
            for i, (a, b) in enumerate(zip(got, want + [""] * len(got))):
                if a != b:
                    print("%s line %d: got %r, want %r" % (suffix, i + 1, a[:200], b[:200]))
                    break
            else:
                print("%s: %d lines, want %d" % (suffix, len(got), len(want)))
    sys.exit(1 if bad else 0)


main()
