#!/usr/bin/env python3
# Recomputes the detection powers of the somatic caller with exact binomial sums (log-gamma
# terms), independently of the C++ code, for depths 0..1100 with the default settings:
#   tumour  e = 0.001 (single precision), f0 = 0.02 (single), T = 6.3 (single), fp = 0.3 (single)
#   normal  e, T = 2.2 (single) and T = 5.5 (single)
#   strand  e, f0 = 0, T = 2.0, at allele fractions 0.1 and 0.35
# Output: one line per depth: depth tumour normal dbsnp_normal strand_0.1 strand_0.35
import math, struct
def single(x):
    return struct.unpack("f", struct.pack("f", x))[0]
E = single(0.001)
def binom(j, n, p):
    if j < 0 or j > n:
        return 0.0
    lg = math.lgamma(n + 1) - math.lgamma(j + 1) - math.lgamma(n - j + 1)
    return math.exp(lg + j * math.log(p) + (n - j) * math.log1p(-p)) if 0 < p < 1 else float(j == (n if p == 1 else 0))
def min_count(f0, T, n):
    prev = 0.0
    for k in range(n + 1):
        if n == 0:
            return -1, 0.0
        f = k / n
        m = f0 if f > f0 else f
        A = lambda x: (1 - E) * x + (1 - x) * E
        R = lambda x: E * x + (1 - E) * (1 - x)
        lod = (n - k) * math.log10(R(f)) + k * math.log10(A(f)) - (n - k) * math.log10(R(m)) - k * math.log10(A(m))
        if lod >= T:
            return k, 1 - (T - prev) / (lod - prev)
        prev = lod
    return -1, 0.0
def power(n, k, phi, p):
    if k < 0:
        return 0.0
    s = math.fsum(binom(j, n, p) for j in range(k, n + 1))
    return s + (phi * binom(k - 1, n, p) if k > 0 else 0.0)
def tumor(n):
    fp = single(0.3)
    k, phi = min_count(single(0.02), single(6.3), n)
    return power(n, k, phi, (1 - E) * fp + (1 - fp) * E)
def normal(n, T):
    prev = 0.0
    for k in range(n + 1):
        lod = k * math.log10(1 - E) + (n - k) * math.log10(E) - n * math.log10(0.5)
        if lod >= T:
            s = math.fsum(binom(n - j, n, E) for j in range(k, n + 1))
            if k > 0:
                s += (1 - (T - prev) / (lod - prev)) * binom(n - k + 1, n, E)
            return s
        prev = lod
    return 0.0
def strand(n, f):
    k, phi = min_count(0.0, 2.0, n)
    return power(n, k, phi, (1 - E) * f + (1 - f) * E)
for n in range(0, 1101):
    print("%d %.17g %.17g %.17g %.17g %.17g" % (n, tumor(n), normal(n, single(2.2)), normal(n, single(5.5)),
                                               strand(n, 0.1), strand(n, 0.35)))
