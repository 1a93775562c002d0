#!/usr/bin/env python3
"""Reference log10 likelihoods of the pair hidden Markov model, in plain natural-log space with
no scaling, for random read/haplotype pairs.

Model: M(i+1,j) = prior(i,h[j-1]) (mm(i) M(i,j-1) + gm(i) (X(i,j-1) + Y(i,j-1)))
       X(i+1,j) = mi(i) M(i,j) + ii(i) X(i,j)
       Y(i+1,j) = md(i) M(i+1,j-1) + dd(i) Y(i+1,j-1)
with Y(0,j) = 1 (free leading deletions), M(0,j) = X(0,j) = 0, column 0 of rows >= 1 zero, and
L = (1/m) sum_{j=1..m} (M(n,j) + X(n,j)).

Prints one pair per line: read hap quals ins dels gcp log10L  (qualities comma-separated).
"""
import math
import random
import sys

import numpy as np

rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
NEG = -np.inf


def eps(q):
    return 10.0 ** (-q / 10.0)


def log(x):
    return math.log(x) if x > 0 else NEG


def likelihood(read, hap, quals, ins, dels, gcp):
    n, m = len(read), len(hap)
    hb = np.frombuffer(hap.encode(), dtype=np.uint8)
    M = np.full(m + 1, NEG)
    X = np.full(m + 1, NEG)
    Y = np.zeros(m + 1)
    Y_row0 = True
    ks = np.arange(m + 1, dtype=float)
    with np.errstate(divide='ignore', invalid='ignore'):
        for i in range(n):
            hi, lo = max(ins[i], dels[i]), min(ins[i], dels[i])
            mm = log(max(0.0, 1 - (eps(hi) + eps(lo))))
            gm = log(1 - eps(gcp[i]))
            mi, ii = log(eps(ins[i])), log(eps(gcp[i]))
            md, dd = log(eps(dels[i])), log(eps(gcp[i]))
            pm, px = log(1 - eps(quals[i])), log(eps(quals[i]) / 3)
            r = ord(read[i])
            match = (hb == r) | (hb == ord('N')) | (r == ord('N'))
            prior = np.where(match, pm, px)
            Mn = np.full(m + 1, NEG)
            Mn[1:] = prior + np.logaddexp(mm + M[:-1], gm + np.logaddexp(X[:-1], Y[:-1]))
            Xn = np.logaddexp(mi + M, ii + X)
            Xn[0] = NEG
            # Y along the row: Y[j] = sum_{k<j} md M[k] dd^(j-1-k), as one cumulative log-sum.
            t = md + Mn[:-1] - ks[:-1] * dd
            acc = np.logaddexp.accumulate(t)
            Yn = np.full(m + 1, NEG)
            Yn[1:] = acc + ks[:-1] * dd
            M, X, Y = Mn, Xn, Yn
        total = np.logaddexp.reduce(np.logaddexp(M[1:], X[1:]))
    return (total - math.log(m)) / math.log(10)


def mutate(s, rate):
    out = []
    for c in s:
        x = rng.random()
        if x < rate:
            out.append(rng.choice('ACGT'))
        elif x < rate * 1.3:
            pass
        elif x < rate * 1.6:
            out.append(c + rng.choice('ACGT'))
        else:
            out.append(c)
    return ''.join(out) or 'A'


def qual(lo, hi, zero_share):
    return 0 if rng.random() < zero_share else rng.randint(lo, hi)


def main():
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    alphabet = 'ACGT' * 6 + 'Nn'
    for _ in range(count):
        m = rng.randint(1, 400)
        hap = ''.join(rng.choice(alphabet) for _ in range(m))
        n = rng.randint(1, 250)
        if rng.random() < 0.85 and m > 1:
            start = rng.randint(0, m - 1)
            read = mutate(hap[start:start + n], 0.03)[:250]
        else:
            read = ''.join(rng.choice(alphabet) for _ in range(n))
        n = len(read)
        quals = [qual(0, 60, 0.05) for _ in range(n)]
        ins = [qual(0, 60, 0.1) for _ in range(n)]
        dels = [qual(0, 60, 0.1) for _ in range(n)]
        gcp = [rng.choice([10, 10, 10, 1, 5, 40]) for _ in range(n)]
        value = likelihood(read, hap, quals, ins, dels, gcp)
        print(read, hap, ','.join(map(str, quals)), ','.join(map(str, ins)), ','.join(map(str, dels)),
              ','.join(map(str, gcp)), '%.17g' % value)


if __name__ == '__main__':
    main()
