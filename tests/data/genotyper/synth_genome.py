#!/usr/bin/env python3
"""Synthesises a reference with real-looking content and plants a diploid truth into it.

The reference (two contigs) has GC content that drifts between 35 % and 60 % in 10 kb domains,
two families of interspersed repeats (300 bp and 1.5 kb elements, copies 3-15 % diverged),
homopolymers of 5-15 bases and 2-4 base tandem repeats of 5-15 copies. Into it go SNPs (about
one per 800 bases, one in twenty with two different ALT alleles, a third homozygous) and
indels of 1-20 bases (every other one in a homopolymer or tandem repeat, 40 % homozygous).

Writes ref.fa, hap1.fa, hap2.fa and truth.body (VCF body lines, sample genotype 'x|y').
Usage: synth_genome.py OUTDIR SEED
"""
import os
import random
import sys

out, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
CONTIGS = [("chr1", 700_000), ("chr2", 500_000)]
BASES = "ACGT"


def background(n, gc):
    w = [(1 - gc) / 2, gc / 2, gc / 2, (1 - gc) / 2]
    return rng.choices(BASES, weights=w, k=n)


def mutate(seq, rate):
    s = list(seq)
    for i in range(len(s)):
        if rng.random() < rate:
            s[i] = rng.choice([b for b in BASES if b != s[i]])
    return s


families = ["".join(background(300, 0.55)), "".join(background(1500, 0.4))]


def make_contig(length):
    seq = []
    while len(seq) < length:
        gc = rng.uniform(0.35, 0.6)
        domain_end = len(seq) + 10_000
        while len(seq) < domain_end:
            r = rng.random()
            if r < 0.004:
                fam = families[rng.random() < 0.3]
                seq += mutate(fam, rng.uniform(0.03, 0.15))
            elif r < 0.012:
                seq += [rng.choice(BASES)] * rng.randint(5, 15)
            elif r < 0.018:
                unit = "".join(background(rng.randint(2, 4), gc))
                seq += list(unit * rng.randint(5, 15))
            else:
                seq += background(rng.randint(20, 120), gc)
    return seq[:length]


def repeat_unit_at(s, p):
    """Unit length (1-4) of a homopolymer (>= 5) or tandem repeat (>= 4 copies) starting at p."""
    for u in range(1, 5):
        unit = s[p:p + u]
        n = 1
        while s[p + n * u:p + (n + 1) * u] == unit and n < 20:
            n += 1
        if (u == 1 and n >= 5) or (u > 1 and n >= 4):
            return u
    return 0


ref_out = open(os.path.join(out, "ref.fa"), "w")
haps = [open(os.path.join(out, "hap%d.fa" % h), "w") for h in (1, 2)]
body = open(os.path.join(out, "truth.body"), "w")


def write_fasta(f, name, seq):
    f.write(">%s\n" % name)
    for i in range(0, len(seq), 60):
        f.write("".join(seq[i:i + 60]) + "\n")


indel_count = 0
for name, length in CONTIGS:
    s = make_contig(length)
    # Events: (pos 0-based, ref string, [alt hap1, alt hap2]).
    events = []
    pos = 400
    while pos < length - 400:
        step = rng.randint(500, 1100)
        if rng.random() < 0.16:
            # An indel, in a repeat every other time.
            indel_count += 1
            p = pos
            unit = 0
            if indel_count % 2 == 0:
                for q in range(pos, pos + 400):
                    unit = repeat_unit_at(s, q)
                    if unit:
                        p = q
                        break
            if indel_count % 2 == 0 and not unit:
                pos += step
                continue
            if unit:
                ln = unit * rng.randint(1, max(1, 20 // unit) if unit > 1 else 8)
            else:
                ln = rng.randint(1, 20)
            anchor = s[p - 1]
            if rng.random() < 0.5:
                ref = anchor + "".join(s[p:p + ln])
                alt = anchor
            else:
                ins = "".join(s[p:p + ln]) if unit else "".join(rng.choices(BASES, k=ln))
                ref = anchor
                alt = anchor + ins
            hom = rng.random() < 0.4
            gts = [alt, alt] if hom else ([alt, ref] if rng.random() < 0.5 else [ref, alt])
            events.append((p - 1, ref, gts))
            pos = p + ln + step
            continue
        ref = s[pos]
        others = [b for b in BASES if b != ref]
        r = rng.random()
        if r < 0.05:
            a1, a2 = rng.sample(others, 2)
            gts = [a1, a2]
        elif r < 0.37:
            a = rng.choice(others)
            gts = [a, a]
        else:
            a = rng.choice(others)
            gts = [a, ref] if rng.random() < 0.5 else [ref, a]
        events.append((pos, ref, gts))
        pos += step
    write_fasta(ref_out, name, s)
    for h in (0, 1):
        hs = []
        last = 0
        for p, ref, gts in events:
            hs += s[last:p]
            hs += list(gts[h])
            last = p + len(ref)
        hs += s[last:]
        write_fasta(haps[h], name, hs)
    for p, ref, gts in events:
        alts = []
        for a in gts:
            if a != ref and a not in alts:
                alts.append(a)
        gt = "|".join("0" if a == ref else str(alts.index(a) + 1) for a in gts)
        body.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n" % (name, p + 1, ref, ",".join(alts), gt))
