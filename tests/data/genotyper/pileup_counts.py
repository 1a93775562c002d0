#!/usr/bin/env python3
"""Counts from a samtools mpileup (-s) stream the columns a caller writes at bi-allelic SNPs.

SITES holds "CHROM POS ALT" lines. For each pileup line of a site prints
  CHROM POS REF_COUNT,ALT_COUNT BASES READS MAPQ0
where BASES counts the reads showing A, C, G or T, READS every read in the column (deletions
too) and MAPQ0 the reads of mapping quality 0.
Usage: samtools mpileup -s ... | pileup_counts.py SITES
"""
import sys

alts = {}
for line in open(sys.argv[1]):
    chrom, pos, alt = line.split()
    alts[(chrom, pos)] = alt
for line in sys.stdin:
    f = line.rstrip("\n").split("\t")
    b, i, seen = f[4], 0, []
    while i < len(b):
        c = b[i]
        if c == "^":
            i += 2
        elif c == "$":
            i += 1
        elif c in "+-":
            j = i + 1
            while b[j].isdigit():
                j += 1
            i = j + int(b[i + 1:j])
        else:
            seen.append(c)
            i += 1
    alt = alts.get((f[0], f[1]))
    if alt is None:
        continue
    ref_count = sum(1 for c in seen if c in ".,")
    alt_count = sum(1 for c in seen if c.upper() == alt)
    bases = ref_count + sum(1 for c in seen if c.upper() in "ACGT")
    print("%s %s %d,%d %d %d %d" % (f[0], f[1], ref_count, alt_count, bases, len(seen), f[6].count("!")))
