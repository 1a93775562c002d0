#!/usr/bin/env python3
# Base counts per site from `samtools mpileup` output on stdin: "contig\tpos\tA\tC\tG\tT" per line,
# so that the contamination base report can be compared with an independent pileup.
import re
import sys

for line in sys.stdin:
    f = line.rstrip("\n").split("\t")
    ref, text = f[2].upper(), re.sub(r"\^.", "", f[4]).replace("$", "")
    counts = dict.fromkeys("ACGT", 0)
    i = 0
    while i < len(text):
        c = text[i]
        if c in "+-":
            m = re.match(r"[+-](\d+)", text[i:])
            i += len(m.group(0)) + int(m.group(1))
            continue
        b = ref if c in ".," else c.upper()
        if b in counts:
            counts[b] += 1
        i += 1
    print("%s\t%s\t%d\t%d\t%d\t%d" % (f[0], f[1], counts["A"], counts["C"], counts["G"], counts["T"]))
