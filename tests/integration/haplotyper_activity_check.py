#!/usr/bin/env python3
"""Judges the activity and reference confidence of a Haplotyper gVCF run against a truth VCF.

Arguments: stderr of the run with dbgloc='*' (its "@contig:start-end " lines list the inactive
stretches and the active regions, see below), the gVCF, the truth VCF, the reference .fai. Prints four figures:
  share of truth variants inside active regions where assembly found variation,
  share of the genome that is active,
  share of truth variant positions lying in variant records or blocks of GQ 0 (or in no block),
  share of bases farther than 200 bp from any truth variant lying in blocks of GQ >= 20.
"""
import re
import subprocess
import sys

err, vcf, truth, fai = sys.argv[1:5]
lengths = {}
for line in open(fai):
    f = line.split("\t")
    lengths[f[0]] = int(f[1])

# An active region's "@" line is followed at once by its "#" callable-span line when assembly
# found variation there; every other "@" line is counted as inactive. Lines of other threads
# (progress, the run log) may fall between the two, so only debug lines are looked at.
inactive = {c: bytearray(n) for c, n in lengths.items()}
lines = [l for l in open(err).read().splitlines() if l.startswith(("@", "#"))]
for i, line in enumerate(lines):
    m = re.match(r"@(\S+):(\d+)-(\d+) ", line)
    if m and not (i + 1 < len(lines) and lines[i + 1].startswith("#")):
        s, e = int(m.group(2)) - 1, int(m.group(3))
        inactive[m.group(1)][s:e] = b"\1" * (e - s)

variants = []
for line in open(truth):
    if line.startswith("#"):
        continue
    f = line.split("\t")
    variants.append((f[0], int(f[1]) - 1, len(f[3])))

gq = {c: bytearray(n) for c, n in lengths.items()}
query = ["bcftools", "query", "-f", "%CHROM\t%POS\t%INFO/END\t%ALT\t[%GQ]\n", vcf]
for line in subprocess.run(query, capture_output=True, text=True, check=True).stdout.splitlines():
    c, s, e, alt, g = line.split("\t")
    s = int(s) - 1
    e = int(e) if e != "." else s + 1
    # A variant record claims no reference confidence: it counts as GQ 0.
    g = 0 if alt != "<NON_REF>" or g == "." else min(int(g), 99)
    gq[c][s:e] = bytes([g]) * (e - s)

far = {c: bytearray(b"\1") * n for c, n in lengths.items()}
for c, p, n in variants:
    lo, hi = max(0, p - 200), min(lengths[c], p + n + 200)
    far[c][lo:hi] = b"\0" * (hi - lo)

in_active = sum(1 for c, p, _ in variants if not inactive[c][p]) / len(variants)
active = sum(n - sum(inactive[c]) for c, n in lengths.items()) / sum(lengths.values())
gq0 = sum(1 for c, p, _ in variants if gq[c][p] == 0) / len(variants)
far_total = sum(sum(far[c]) for c in lengths)
far_good = sum(sum(1 for i, g in enumerate(gq[c]) if far[c][i] and g >= 20) for c in lengths)
print("%.4f %.4f %.4f %.4f" % (in_active, active, gq0, far_good / far_total))
