#!/usr/bin/env python3
"""Writes an all-'A' reference, 60 bases a line, for the @SQ lines of a dictionary read from
standard input (other lines are skipped), so that benchmarks can put a whole-genome dictionary
under a few reads without a real genome.

Usage: flat_ref.py OUT.fa < DICT
"""
import sys

line = b"A" * 60 + b"\n"
with open(sys.argv[1], "wb") as f:
    for l in sys.stdin:
        if not l.startswith("@SQ"):
            continue
        fields = dict(x.split(":", 1) for x in l.rstrip("\n").split("\t")[1:])
        n = int(fields["LN"])
        f.write(b">" + fields["SN"].encode() + b"\n")
        full, rest = divmod(n, 60)
        while full:
            k = min(full, 100000)
            f.write(line * k)
            full -= k
        if rest:
            f.write(b"A" * rest + b"\n")
