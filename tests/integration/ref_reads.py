#!/usr/bin/env python3
"""Writes SAM text of unpaired reads whose bases are copied from the reference, so that every
aligned base matches it: `count` reads of one CIGAR on one contig, `step` bases apart.

usage: ref_reads.py REF.fa CONTIG CIGAR COUNT START STEP QUAL [SAMPLE]
QUAL is one Phred value for every base, or '*' for reads stored without qualities.
"""
import re
import sys


def read_fasta(path):
    seqs, name, parts, order = {}, None, [], []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\r\n")
            if line.startswith(">"):
                if name is not None:
                    seqs[name] = "".join(parts)
                name, parts = line[1:].split()[0], []
                order.append(name)
            else:
                parts.append(line.upper())
    if name is not None:
        seqs[name] = "".join(parts)
    return seqs, order


def main():
    ref, contig, cigar, count, start, step, qual = sys.argv[1:8]
    sample = sys.argv[8] if len(sys.argv) > 8 else "sample1"
    seqs, order = read_fasta(ref)
    ops = [(int(n), op) for n, op in re.findall(r"(\d+)([MIDNSHP=X])", cigar)]
    out = ["@HD\tVN:1.6\tSO:coordinate"]
    out += ["@SQ\tSN:%s\tLN:%d" % (c, len(seqs[c])) for c in order]
    out.append("@RG\tID:rg1\tSM:%s\tLB:lib1\tPL:ILLUMINA" % sample)
    seq = seqs[contig]
    for i in range(int(count)):
        pos = int(start) + i * int(step)  # 0-based
        at, bases = pos, []
        for n, op in ops:
            if op in "M=X":
                bases.append(seq[at:at + n])
                at += n
            elif op in "DN":
                at += n
            elif op in "IS":
                bases.append("A" * n)
        text = "".join(bases)
        quals = "*" if qual == "*" else chr(33 + int(qual)) * len(text)
        flag = 16 if i % 2 else 0
        out.append("\t".join(["r%05d" % i, str(flag), contig, str(pos + 1), "60", cigar, "*",
                              "0", "0", text, quals, "RG:Z:rg1"]))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
