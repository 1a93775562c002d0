#!/usr/bin/env python3
"""Reference-model likelihood rows recomputed with exact logarithms.

For ploidy P and base quality q, e = 10^(-q/10); the log10 probability of seeing the reference
base when j of P copies are non-reference is
    log10(((P - j)(1 - e) + j e / 3) / P).
The indel row uses an error rate of 10^-4.5 without the division by 3. The activity rows of
ploidy 1 are the diploid rows.

Prints one row per line: "P kind index v0 v1 ..." with kind q (quality rows), i (indel row) or
a (activity rows).
"""
import math


def row(p, err, third):
    out = []
    for j in range(p + 1):
        wrong = err / 3 if third else err
        out.append(math.log10(((p - j) * (1 - err) + j * wrong) / p))
    return out


def show(p, kind, index, values):
    print(p, kind, index, " ".join("%.10f" % v for v in values))


for p in (1, 2, 3):
    for q in (1, 2, 6, 7, 10, 20, 30, 40, 60, 90):
        show(p, "q", q, row(p, 10 ** (-q / 10), True))
        show(p, "a", q, row(max(p, 2), 10 ** (-q / 10), True))
    show(p, "i", 256, row(p, 10 ** -4.5, False))
