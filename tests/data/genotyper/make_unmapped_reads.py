#!/usr/bin/env python3
"""Makes, in DIR, pairs of BAMs from the bundled sample that differ only in reads flagged unmapped
(0x4) which keep a place, so that a caller over either file of a pair must call the same:
  flagged.bam   every pair with a read over chr1:13415 (a heterozygous site) flagged unmapped, both
                reads, each keeping its position, CIGAR and mapping quality
  removed.bam   the sample without those pairs
  cigar.bam     the layout aligners write for a pair of which one read did not align: in every
                third pair the second read unmapped and placed at its mate (MAPQ 0), keeping a
                CIGAR (101M)
  nocigar.bam   the same with CIGAR `*`
Each is sorted and indexed by samtools.
Usage: make_unmapped_reads.py DIR"""
import os
import subprocess
import sys

SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sample.bam")
SITE = 13415  # 1-based, on chr1


def sam_lines():
    text = subprocess.run(["samtools", "view", "-h", SAMPLE], check=True, stdout=subprocess.PIPE,
                          text=True).stdout
    header = [line for line in text.splitlines() if line.startswith("@")]
    reads = [line.split("\t") for line in text.splitlines() if not line.startswith("@")]
    return header, reads


def write_bam(dir, name, header, reads):
    sam = "\n".join(header + ["\t".join(f) for f in reads]) + "\n"
    path = os.path.join(dir, name)
    subprocess.run(["samtools", "sort", "-o", path, "-"], input=sam, text=True, check=True)
    subprocess.run(["samtools", "index", path], check=True)


def ref_span(cigar):
    n, span = "", 0
    for c in cigar:
        if c.isdigit():
            n += c
        else:
            span += int(n) if c in "MDN=X" else 0
            n = ""
    return span


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    dir = sys.argv[1]
    header, reads = sam_lines()

    over = {f[0] for f in reads if f[2] == "chr1" and f[5] != "*" and
            int(f[3]) <= SITE < int(f[3]) + ref_span(f[5])}
    flagged = []
    for f in reads:
        f = list(f)
        if f[0] in over:
            f[1] = str((int(f[1]) | 0x4 | 0x8) & ~0x2)
        flagged.append(f)
    write_bam(dir, "flagged.bam", header, flagged)
    write_bam(dir, "removed.bam", header, [f for f in reads if f[0] not in over])

    pairs = {}
    for f in reads:
        flag = int(f[1])
        if flag & 0x1 and not flag & 0xF0C:
            pairs.setdefault(f[0], []).append(f)
    names = sorted(n for n, p in pairs.items() if len(p) == 2 and p[0][2] == p[1][2])
    for layout, cigar in [("cigar.bam", None), ("nocigar.bam", "*")]:
        copies = {id(f): list(f) for f in reads}
        for name in names[::3]:
            first, second = sorted(pairs[name], key=lambda f: int(f[1]) & 0x80)
            m, u = copies[id(first)], copies[id(second)]
            u[1] = str((int(u[1]) | 0x4) & ~(0x2 | 0x10 | 0x20))
            u[3], u[4], u[7], u[8] = m[3], "0", m[3], "0"
            if cigar:
                u[5] = cigar
            m[1] = str((int(m[1]) | 0x8) & ~(0x2 | 0x20))
            m[7], m[8] = m[3], "0"
        write_bam(dir, layout, header, [copies[id(f)] for f in reads])


if __name__ == "__main__":
    main()
