#!/usr/bin/env python3
"""Reference values for the annotation statistics, computed independently of the C++ code.

Prints one case per line:
  fisher a b c d p           two-sided Fisher p-value (scipy); above 400 counts, of the table
                             scaled to about 200
  ranksum x1,x2,..|y1,y2,.. z  rank-sum Z-score (exact point probability by enumeration for
                             small samples, normal approximation otherwise)
  exhet r h c p              excess-heterozygosity p-value from the closed-form probabilities
"""
import itertools
import math
import random

from scipy.stats import fisher_exact

rng = random.Random(20261212)


def fisher_cases():
    for _ in range(2000):
        n = rng.randint(0, 400)
        cuts = sorted(rng.randint(0, n) for _ in range(3))
        a, b, c, d = cuts[0], cuts[1] - cuts[0], cuts[2] - cuts[1], n - cuts[2]
        yield a, b, c, d


def mwu_point(nx, ny, u2):
    """P(2U = u2) by enumerating every placement of the x values among the ranks."""
    total = 0
    hits = 0
    for xs in itertools.combinations(range(nx + ny), nx):
        xset = set(xs)
        u = 0
        below = 0
        for r in range(nx + ny):
            if r in xset:
                u += below
            else:
                below += 1
        total += 1
        hits += (2 * u == u2)
    return hits / total


def ranksum(x, y):
    nx, ny = len(x), len(y)
    u = 0.0
    for v in x:
        for w in y:
            u += 1.0 if v > w else (0.5 if v == w else 0.0)
    n = nx * ny
    if nx <= 8 and ny <= 8 and (ny <= 7 or nx <= 5):
        ur = math.floor(u + 0.5)
        p = mwu_point(nx, ny, 2 * ur)
        var = n * (nx + ny + 2) / 12.0
        l = math.log(2 * math.pi * var * p * p)
        if -l < 0:
            return 0.0
        z = math.sqrt(-l)
        return -z if u - n / 2 < 0 else z
    return (u - (n + 1) / 2.0) / math.sqrt(n * (nx + ny + 1) / 12.0)


def exhet(r, h, c):
    if c < r:
        r, c = c, r
    n = r + h + c
    nr = 2 * r + h
    nc = 2 * c + h
    if nr < 2:
        return 0.5

    def logp(het):
        hom_r = (nr - het) // 2
        hom_c = (nc - het) // 2
        return (het * math.log(2) + math.lgamma(n + 1) - math.lgamma(hom_r + 1) - math.lgamma(het + 1)
                - math.lgamma(hom_c + 1) + math.lgamma(nr + 1) + math.lgamma(nc + 1) - math.lgamma(2 * n + 1))

    hets = range(nr % 2, nr + 1, 2)
    probs = {k: math.exp(logp(k)) for k in hets}
    total = sum(probs.values())
    return (probs[h] / 2 + sum(v for k, v in probs.items() if k > h)) / total


def main():
    for a, b, c, d in fisher_cases():
        p = fisher_exact([[a, b], [c, d]], alternative='two-sided')[1]
        print('fisher %d %d %d %d %.17g' % (a, b, c, d, p))
    # Above 400 counts the table is tested at a scale of about 200.
    for _ in range(50):
        t = [rng.randint(0, 3000) for _ in range(4)]
        n = sum(t)
        s = [v * 200 // n for v in t]
        p = fisher_exact([[s[0], s[1]], [s[2], s[3]]], alternative='two-sided')[1]
        print('fisher %d %d %d %d %.17g' % (t[0], t[1], t[2], t[3], p))
    # Sizes around the small-sample rule (8/7/5) and beyond, values with ties.
    sizes = [(1, 1), (3, 3), (5, 8), (6, 8), (8, 7), (7, 8), (8, 8), (9, 1), (4, 9), (20, 30)]
    for nx, ny in sizes:
        for _ in range(6):
            x = [rng.randint(0, 12) for _ in range(nx)]
            y = [rng.randint(0, 12) for _ in range(ny)]
            print('ranksum %s|%s %.17g' % (','.join(map(str, x)), ','.join(map(str, y)), ranksum(x, y)))
    for _ in range(300):
        r, h, c = rng.randint(0, 60), rng.randint(0, 60), rng.randint(0, 60)
        print('exhet %d %d %d %.17g' % (r, h, c, exhet(r, h, c)))


if __name__ == '__main__':
    main()
