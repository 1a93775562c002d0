#!/usr/bin/env python3
"""Recomputes the pair-HMM start-up tables, one value a line: 10^(-q/10) for q = 0..127, then
for 0 <= lo <= hi <= 254 in hi-major order the probability of staying in the match state,
1 - (10^(-hi/10) + 10^(-lo/10)) clamped at 0. The sum of the two gap-open probabilities goes
through its logarithm, and the smaller one is left out once it is 80 or more below the larger
(it is then below 1e-8 of it), as the tables have it."""
import math

for q in range(128):
    print(repr(10.0 ** (-q / 10.0)))
for hi in range(255):
    for lo in range(hi + 1):
        s = -lo / 10.0
        if hi - lo <= 80:
            s += math.log10(1.0 + 10.0 ** ((lo - hi) / 10.0))
        p = 10.0 ** s
        print(repr(1.0 - p if p < 1.0 else 0.0))
