#!/usr/bin/env python3
"""Independent re-computation of the exact allele-count models for allelecount_test.

Prints one line per random site (fixed seed):
  kind alts | samples | lik0 likGt0 post0 postGt0 | mle,... | ac0ByAllele,... | step results |
  step results keeping the best genotypes' alleles
where samples are "ploidy:v,v,v" joined by ";" ("ploidy:" = no data), and the step results
are "code/keptMask/qual" for emit modes 0..3 with callConf 30 and emitConf 10.

The biallelic likelihood of k ALT chromosomes is computed by enumerating every assignment of
ALT copies to samples (a polynomial product), not by the models' recursion. Sites whose
outcome hangs on a near tie (within the models' 1e-4 table step) are not printed.
"""
import math
import random
import sys

NEG_INF = float("-inf")
NO_LIK = -1000000.0
CALL_CONF = 30.0
EMIT_CONF = 10.0
TIE = 2e-3


class Fragile(Exception):
    pass


def log10sum(vals):
    vals = [v for v in vals if v != NEG_INF]
    if not vals:
        return NEG_INF
    m = max(vals)
    return m + math.log10(sum(10.0 ** (v - m) for v in vals))


def normalize_pair(a, b):
    s = log10sum([a, b])
    return a - s, b - s


def round_tenths(v):
    m = max(v)
    out = []
    for x in v:
        y = -10.0 * (x - m)
        # The models' table sums may land on the other side of a half.
        if abs(y - math.floor(y) - 0.5) < 1e-2:
            raise Fragile()
        out.append(math.floor(y + 0.5) * -0.1)
    return out


def priors(n, h=0.001):
    p = [0.0] * (n + 1)
    s = 0.0
    for i in range(1, n + 1):
        p[i] = math.log10(h / i)
        s += h / i
    p[0] = math.log10(1.0 - s)
    return p


def informative(gl):
    return len(gl) > 0 and sum(gl) < -0.1


def biallelic(samples, pri):
    inf = [(p, gl) for p, gl in samples if informative(gl)]
    n = sum(p for p, _ in inf)
    poly = [1.0]
    for p, gl in inf:
        term = [math.comb(p, g) * 10.0 ** gl[g] for g in range(p + 1)]
        nxt = [0.0] * (len(poly) + p)
        for i, a in enumerate(poly):
            for g, b in enumerate(term):
                nxt[i + g] += a * b
        poly = nxt
    lik_all = [math.log10(poly[k] / math.comb(n, k)) if poly[k] > 0 else NEG_INF for k in range(n + 1)]
    lik = []
    best = NEG_INF
    for k in range(n + 1):
        v = lik_all[k]
        lik.append(v)
        if abs(v - (best - 6.0)) < TIE:
            raise Fragile()
        best = max(best, v)
        if v < best - 6.0:
            break
    for vals in (lik, [l + pri[k] for k, l in enumerate(lik)]):
        m = max(vals)
        if sum(1 for v in vals if abs(v - m) < TIE) > 1:
            raise Fragile()
    mle = max(range(len(lik)), key=lambda k: (lik[k], -k))
    mapk = max(range(len(lik)), key=lambda k: (lik[k] + pri[k], -k))
    l0 = lik[0]
    l1 = log10sum(lik[1:]) if len(lik) > 1 else NO_LIK
    p0 = pri[0]
    p1 = log10sum(pri[1:])
    q0, q1 = l0 + p0, l1 + p1
    l0, l1 = normalize_pair(l0, l1)
    q0, q1 = normalize_pair(q0, q1)
    return dict(l0=l0, l1=l1, p0=q0, p1=q1, mle=[mle], by=[NO_LIK if mapk > 0 else 0.0])


def genotypes(ploidy, nalleles):
    """Allele-count vectors in the VCF G order."""
    counts = [0] * nalleles
    counts[0] = ploidy
    out = [list(counts)]
    while True:
        if counts[0] > 0:
            counts[0] -= 1
            counts[1] += 1
        else:
            k = next((i for i in range(1, nalleles - 1) if counts[i] >= 1), None)
            if k is None:
                return out
            counts[0] = counts[k] - 1
            counts[k] = 0
            counts[k + 1] += 1
        out.append(list(counts))


def collapse(samples, nalts, a, diploid):
    out = []
    for p, gl in samples:
        if not gl:
            out.append((p, []))
            continue
        if not informative(gl):
            out.append((p, [] if diploid else [0.0] * (p + 1)))
            continue
        groups = [[] for _ in range(p + 1)]
        for idx, c in enumerate(genotypes(p, nalts + 1)):
            slot = p - c[0] if a < 0 else c[a]
            groups[slot].append(gl[idx])
        out.append((p, round_tenths([log10sum(g) for g in groups])))
    return out


def multiallelic(samples, nalts, pri, diploid):
    if nalts < 2:
        return biallelic(samples, pri)
    mle, keys, pairs = [], [], []
    for a in range(1, nalts + 1):
        r = biallelic(collapse(samples, nalts, a, diploid), pri)
        mle.append(r["mle"][0])
        keys.append(-r["p1"])
        pairs.append((r["l0"], r["l1"]))
    order = sorted(range(nalts), key=lambda i: keys[i])
    for x, y in zip(order, order[1:]):
        if abs(keys[x] - keys[y]) < TIE:
            raise Fragile()
    q = log10sum(pri[1:])
    by = [0.0] * nalts
    for rank, a in enumerate(order):
        present = (rank + 1) * q
        absent = math.log10(1.0 - 10.0 ** present)
        absent, present = normalize_pair(absent, present)
        p0, _ = normalize_pair(absent + pairs[a][0], present + pairs[a][1])
        by[a] = p0
    r = biallelic(collapse(samples, nalts, -1, diploid), pri)
    r["mle"] = mle
    r["by"] = by
    return r


def best_genotype_alleles(samples, nalts, by, without_ref_only):
    """The ALT alleles of each sample's one best genotype by integer PL (only of best genotypes
    that hold no REF copy with without_ref_only), or else, without it, the ALT with the lowest
    posterior of no copy."""
    carried = [False] * nalts
    for p, gl in samples:
        if not informative(gl):
            continue
        pls = [int(math.floor(-10.0 * v + 0.5)) for v in gl]
        best = [i for i, v in enumerate(pls) if v == min(pls)]
        if len(best) > 1:
            continue
        counts = genotypes(p, nalts + 1)[best[0]]
        if without_ref_only and counts[0] > 0:
            continue
        for a in range(nalts):
            carried[a] = carried[a] or counts[a + 1] > 0
    if not without_ref_only and not any(carried):
        carried[min(range(nalts), key=lambda a: (by[a], a))] = True
    return carried


def site_step(r, nalts, mode, samples, keep):
    passing = 0
    kept = []
    for a in range(nalts):
        v = -10.0 * r["by"][a]
        if abs(v - EMIT_CONF) < 0.05:
            raise Fragile()
        if v > EMIT_CONF:
            passing += 1
            kept.append("1")
        else:
            kept.append("1" if mode == 3 else "0")
    # Several ALT alleles, one or more failing, while REF against any ALT passes: where all
    # fail, the alleles of the best genotypes are kept; where some pass, those of the best
    # genotypes that hold no REF copy are kept besides them.
    if keep and nalts > 1 and mode != 3 and passing < nalts:
        if abs(-10.0 * r["p0"] - EMIT_CONF) < 0.05:
            raise Fragile()
        if -10.0 * r["p0"] > EMIT_CONF:
            carried = best_genotype_alleles(samples, nalts, r["by"], passing > 0)
            kept = ["1" if k == "1" or c else "0" for k, c in zip(kept, carried)]
            passing = kept.count("1")
    qual = -10.0 * r["p0"] if passing > 0 else -10.0 * r["p1"]
    for t in (CALL_CONF, EMIT_CONF):
        if abs(qual - t) < 0.05:
            raise Fragile()
    if mode != 2 and CALL_CONF > qual and EMIT_CONF > qual:
        code = 0
    elif passing > 0:
        code = passing
    else:
        code = -1 if mode in (1, 2) else 0
    return "%d/%s/%.6f" % (code, "".join(kept), qual)


def random_sample(rng, ploidy, nalts):
    roll = rng.random()
    if roll < 0.08:
        return (ploidy, [])
    n = math.comb(ploidy + nalts, nalts)
    if roll < 0.15:
        return (ploidy, [0.0] * n)
    gl = [round(rng.uniform(-9.0, 0.0), 1) for _ in range(n)]
    gl[rng.randrange(n)] = 0.0
    m = max(gl)
    return (ploidy, [round(v - m, 1) for v in gl])


def fmt(v):
    return "%.9f" % v if v != NEG_INF else "-inf"


def main():
    rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 20161103)
    lines = []
    plans = []
    for nalts in (1, 2, 3):
        for nsamples in range(1, 7):
            for kind in ("diploid", "haploid", "triploid", "tetraploid", "mixed"):
                plans.append((nalts, nsamples, kind))
    for nalts, nsamples, kind in plans:
        made = 0
        tries = 0
        while made < 3 and tries < 200:
            tries += 1
            if kind == "diploid":
                ploidies = [2] * nsamples
            elif kind == "mixed":
                ploidies = [rng.randint(1, 4) for _ in range(nsamples)]
            else:
                ploidies = [{"haploid": 1, "triploid": 3, "tetraploid": 4}[kind]] * nsamples
            samples = [random_sample(rng, p, nalts) for p in ploidies]
            total = sum(p for p, gl in samples if gl)
            if total == 0:
                continue
            data = [p for p, gl in samples if gl]
            diploid = all(p == 2 for p in data)
            try:
                r = multiallelic(samples, nalts, priors(total), diploid)
                steps = [site_step(r, nalts, m, samples, False) for m in range(4)]
                kept = [site_step(r, nalts, m, samples, True) for m in range(4)]
            except Fragile:
                continue
            made += 1
            sample_text = ";".join("%d:%s" % (p, ",".join("%.1f" % v for v in gl)) for p, gl in samples)
            lines.append(
                "%s %d|%s|%s %s %s %s|%s|%s|%s|%s"
                % (
                    "diploid" if diploid else "general",
                    nalts,
                    sample_text,
                    fmt(r["l0"]),
                    fmt(r["l1"]),
                    fmt(r["p0"]),
                    fmt(r["p1"]),
                    ",".join(str(m) for m in r["mle"]),
                    ",".join(fmt(v) for v in r["by"]),
                    " ".join(steps),
                    " ".join(kept),
                )
            )
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
