#!/usr/bin/env python3
"""Writes the fixture of the caller-site tests into OUTDIR: a 7000-base reference (ref.fa) and
error-free 100-base reads of one sample (reads.sam) piled at a few sites, 60 reads each, the
alleles of a site in equal shares:
  1001  SNP, REF and two ALT bases
  2001  SNP, three ALT bases and no REF read
  3001  a run of six A read as five, six and seven A
  4001  SNP, REF and three ALT bases
  5001  SNP, REF and one ALT base (the two-allele control)
  6001  a run of eight G read as seven, nine and six G (no read of REF)
and given.vcf (one record per pile, plus sites at 11, 21, 31, 896 and 6501 that no read
reaches).

Usage: make_caller_sites.py OUTDIR
"""
import os
import sys

LENGTH = 7000
RUN_AT = 3001  # 1-based first base of the run of A
RUN = 6
G_RUN_AT = 6001  # 1-based first base of the run of G
G_RUN = 8


def reference():
    # A fixed linear congruential sequence: the same reference on every machine. No run of one
    # base is longer than two, so the planted runs are the only homopolymers near their sites.
    state = 11
    out = []
    while len(out) < LENGTH:
        state = (state * 69069 + 1) % 4294967296
        b = "ACGT"[(state >> 24) % 4]
        if len(out) >= 2 and out[-1] == b and out[-2] == b:
            continue
        out.append(b)
    out[RUN_AT - 1:RUN_AT - 1 + RUN] = "A" * RUN
    out[RUN_AT - 2] = "C"
    out[RUN_AT - 1 + RUN] = "G"
    out[G_RUN_AT - 1:G_RUN_AT - 1 + G_RUN] = "G" * G_RUN
    out[G_RUN_AT - 2] = "C"
    out[G_RUN_AT - 1 + G_RUN] = "T"
    return "".join(out)


REF = reference()


def others(base):
    return [b for b in "ACGT" if b != base]


def snp_pile(pos, alleles):
    """(start, cigar, seq) of 60 reads over 1-based pos, the alleles of pos in turn."""
    reads = []
    for i in range(60):
        start = pos - 90 + i * 80 // 60  # from 90 to 11 bases before the site
        seq = list(REF[start - 1:start - 1 + 100])
        seq[pos - start] = alleles[i % len(alleles)]
        reads.append((start, "100M", "".join(seq)))
    return reads


def run_pile(at, base, length, changes):
    """60 reads over the run of `length` `base` at 1-based `at`, read with each of `changes`
    bases more (less when negative) in turn."""
    reads = []
    for i in range(60):
        start = at - 90 + i * 80 // 60
        d = changes[i % len(changes)]
        before = at - start  # reference bases before the run
        seq = REF[start - 1:at - 1] + base * (length + d) + REF[at - 1 + length:]
        if d < 0:
            cigar = "%dM%dD%dM" % (before, -d, 100 - before)
        elif d == 0:
            cigar = "100M"
        else:
            cigar = "%dM%dI%dM" % (before, d, 100 - d - before)
        reads.append((start, cigar, seq[:100]))
    return reads


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "ref.fa"), "w") as f:
        f.write(">chrS\n")
        for i in range(0, LENGTH, 60):
            f.write(REF[i:i + 60] + "\n")
    snp = {
        1001: lambda r: [r] + others(r)[:2],
        2001: lambda r: others(r),
        4001: lambda r: [r] + others(r),
        5001: lambda r: [r, others(r)[0]],
    }
    reads = []
    for pos, alleles in snp.items():
        reads += snp_pile(pos, alleles(REF[pos - 1]))
    reads += run_pile(RUN_AT, "A", RUN, (-1, 0, 1))
    reads += run_pile(G_RUN_AT, "G", G_RUN, (-1, 1, -2))
    reads.sort(key=lambda r: r[0])
    with open(os.path.join(out, "reads.sam"), "w") as f:
        f.write("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrS\tLN:%d\n@RG\tID:g\tSM:s\n" % LENGTH)
        for n, (start, cigar, seq) in enumerate(reads):
            flag = 16 if n % 2 else 0
            f.write("r%d\t%d\tchrS\t%d\t60\t%s\t*\t0\t0\t%s\t%s\tRG:Z:g\n" % (n, flag, start, cigar, seq, "?" * 100))
    given = []
    for pos in (11, 21, 31, 896, 6501):
        given.append((pos, REF[pos - 1], others(REF[pos - 1])[0]))
    for pos, alleles in sorted(snp.items()):
        a = alleles(REF[pos - 1])
        given.append((pos, REF[pos - 1], ",".join(x for x in a if x != REF[pos - 1])))
    given.append((RUN_AT - 1, "CA", "C,CAA"))
    given.append((G_RUN_AT - 1, "CGG", "C,CG,CGGG"))
    given.sort()
    with open(os.path.join(out, "given.vcf"), "w") as f:
        f.write("##fileformat=VCFv4.2\n##contig=<ID=chrS,length=%d>\n" % LENGTH)
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for pos, ref, alt in given:
            f.write("chrS\t%d\t.\t%s\t%s\t.\t.\t.\n" % (pos, ref, alt))


main()
