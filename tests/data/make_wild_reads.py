#!/usr/bin/env python3
"""Writes the alignment files of the "reads from the wild" tests into OUTDIR: a small reference
(ref.fa) whose contigs include names holding ':' and ',', and one SAM file per kind of record
that real files carry and that every reader must keep: a read past its contig's end, pairs of
every orientation, ambiguity bases, stored MD/NM values that differ from the reference, reads
on contigs with ':' and ',' in their names, provenance header lines (two inputs whose @PG IDs
clash), and reads already flagged as duplicates.

Usage: make_wild_reads.py OUTDIR
"""
import os
import sys

CONTIGS = [("chr1", 1000), ("chr2", 500), ("chr1:100", 300), ("HLA-A*01:01:01:01", 300), ("a,b", 200)]


def bases(n, state=[7]):
    # A fixed linear congruential sequence: the same reference on every machine.
    out = []
    for _ in range(n):
        state[0] = (state[0] * 69069 + 1) % 4294967296
        out.append("ACGT"[(state[0] >> 24) % 4])
    return "".join(out)


REF = {name: bases(length) for name, length in CONTIGS}


def ref(contig, pos, n):
    """n reference bases from 1-based pos."""
    return REF[contig][pos - 1:pos - 1 + n]


def other(base):
    return "A" if base != "A" else "C"


def header(sq_extra=None, pg=("@PG\tID:bwa\tPN:bwa\tVN:0.7.17",), hd="1.6"):
    lines = ["@HD\tVN:%s\tSO:coordinate" % hd]
    for name, length in CONTIGS:
        extra = (sq_extra or {}).get(name, "")
        lines.append("@SQ\tSN:%s\tLN:%d%s" % (name, length, extra))
    lines.append("@RG\tID:rg1\tSM:s1\tLB:lib1")
    lines.extend(pg)
    return "\n".join(lines) + "\n"


def rec(name, flag, contig, pos, cigar, seq, tags="", mate="*", mpos=0, tlen=0, qual=None):
    qual = qual or "I" * len(seq)
    fields = [name, str(flag), contig, str(pos), "60", cigar, mate, str(mpos), str(tlen), seq, qual, "RG:Z:rg1"]
    if tags:
        fields.append(tags)
    return "\t".join(fields)


def pair(name, contig, p1, l1, rev1, p2, l2, rev2, tlen):
    f1 = 1 | 2 | 64 | (16 if rev1 else 0) | (32 if rev2 else 0)
    f2 = 1 | 2 | 128 | (16 if rev2 else 0) | (32 if rev1 else 0)
    return [(p1, rec(name, f1, contig, p1, "%dM" % l1, ref(contig, p1, l1), mate="=", mpos=p2, tlen=tlen)),
            (p2, rec(name, f2, contig, p2, "%dM" % l2, ref(contig, p2, l2), mate="=", mpos=p1, tlen=-tlen))]


def write(outdir, name, text):
    with open(os.path.join(outdir, name), "w") as f:
        f.write(text)


def main(outdir):
    os.makedirs(outdir, exist_ok=True)
    with open(os.path.join(outdir, "ref.fa"), "w") as f:
        for name, _ in CONTIGS:
            seq = REF[name]
            f.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")

    # A read whose POS lies past its contig's end, between ordinary reads.
    write(outdir, "past_end.sam", header() + "\n".join([
        rec("r1", 0, "chr1", 100, "10M", ref("chr1", 100, 10)),
        rec("r2", 0, "chr1", 995, "10M", ref("chr1", 995, 6) + "ACGT"),
        rec("past", 0, "chr1", 1200, "10M", "ACGTACGTAC"),
        rec("r3", 0, "chr2", 50, "10M", ref("chr2", 50, 10)),
    ]) + "\n")

    # Pairs of every orientation; TLEN as an aligner wrote it, which for the outward pair is not
    # the span of the two reads.
    recs = []
    recs += pair("ff", "chr1", 1, 10, False, 11, 10, False, 20)
    recs += pair("rr", "chr1", 30, 10, True, 45, 10, True, 25)
    recs += pair("rf", "chr1", 60, 10, True, 66, 10, False, 14)
    recs += pair("rf_span", "chr1", 200, 10, True, 230, 10, False, 40)
    recs += pair("contained", "chr1", 300, 30, False, 310, 10, True, 30)
    recs += pair("overlap", "chr1", 400, 20, False, 410, 20, True, 30)
    recs += pair("same_start", "chr1", 500, 20, False, 500, 10, True, 20)
    recs.sort(key=lambda r: r[0])
    write(outdir, "pairs.sam", header() + "\n".join(r for _, r in recs) + "\n")

    # Ambiguity bases (R, Y, and N against a base) inside aligned reads.
    s1 = list(ref("chr1", 11, 20)); s1[9] = "R"
    s2 = list(ref("chr1", 41, 20)); s2[3] = "Y"; s2[15] = "N"
    s3 = list(ref("chr1", 81, 15)); s3[0] = "K"; s3[14] = "M"
    write(outdir, "iupac.sam", header() + "\n".join([
        rec("iupac", 0, "chr1", 11, "20M", "".join(s1)),
        rec("iupac2", 16, "chr1", 41, "20M", "".join(s2)),
        rec("iupac3", 0, "chr1", 81, "15M", "".join(s3)),
    ]) + "\n")

    # Stored MD/NM: wrong NM, wrong MD, both right, and an indel read with right values.
    r = ref("chr1", 71, 20)
    s = list(r); s[4] = other(r[4]); s[12] = other(r[12])
    md = "4%s7%s7" % (r[4], r[12])
    i = ref("chr1", 101, 25)
    write(outdir, "stored_tags.sam", header() + "\n".join([
        rec("wrong_nm", 0, "chr1", 71, "20M", "".join(s), "NM:i:0\tMD:Z:" + md),
        rec("wrong_md", 0, "chr1", 71, "20M", "".join(s), "MD:Z:20\tNM:i:2"),
        rec("right_both", 0, "chr1", 71, "20M", "".join(s), "MD:Z:%s\tNM:i:2" % md),
        rec("indel", 0, "chr1", 101, "5M2I5M3D10M", i[:5] + "TT" + i[5:10] + i[13:23],
            "MD:Z:10^%s10\tNM:i:5" % i[10:13]),
    ]) + "\n")

    # Reads on every contig, names with ':' and ',' included.
    write(outdir, "names.sam", header() + "\n".join(
        rec("on_" + str(k), 0, name, 5 + 10 * k, "10M", ref(name, 5 + 10 * k, 10))
        for k, (name, _) in enumerate(CONTIGS)) + "\n")

    # Provenance: a @PG chain, @SQ fields beyond SN/LN, @HD 1.6; the second input repeats one
    # @PG line and clashes on another ID.
    extras = {"chr1": "\tAS:tiny\tUR:file:/ref.fa\tSP:human", "chr1:100": "\tAH:*\tAS:tiny"}
    chain = ("@PG\tID:bwa\tPN:bwa\tVN:0.7.17", "@PG\tID:sort\tPN:samtools\tPP:bwa\tCL:samtools sort")
    write(outdir, "provenance.sam", header(extras, chain) + "\n".join([
        rec("p1", 0, "chr1", 100, "10M", ref("chr1", 100, 10)),
    ]) + "\n")
    chain2 = ("@PG\tID:bwa\tPN:bwa\tVN:0.7.17", "@PG\tID:sort\tPN:samtools\tPP:bwa\tCL:samtools sort -n")
    write(outdir, "provenance2.sam", header(extras, chain2) + "\n".join([
        rec("p2", 0, "chr1", 200, "10M", ref("chr1", 200, 10)),
    ]) + "\n")

    # Pre-flagged duplicates: three copies of a pair where an earlier tool kept the copy of
    # lowest quality, and one unique pair.
    recs = []
    for name, q, dup in (("A", "5", False), ("B", "5", True), ("C", "I", True)):
        f = 1024 if dup else 0
        recs.append((20, name, rec(name, 99 | f, "chr1", 20, "20M", ref("chr1", 20, 20), mate="=", mpos=80,
                                   tlen=80, qual=q * 20)))
        recs.append((80, name, rec(name, 147 | f, "chr1", 80, "20M", ref("chr1", 80, 20), mate="=", mpos=20,
                                   tlen=-80, qual=q * 20)))
    recs.append((120, "D", rec("D", 99, "chr1", 120, "20M", ref("chr1", 120, 20), mate="=", mpos=150, tlen=50)))
    recs.append((150, "D", rec("D", 147, "chr1", 150, "20M", ref("chr1", 150, 20), mate="=", mpos=120, tlen=-50)))
    recs.sort(key=lambda r: (r[0], r[1]))
    write(outdir, "preflagged.sam", header() + "\n".join(r for _, _, r in recs) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
