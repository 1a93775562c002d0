#!/usr/bin/env python3
"""Plants the truth of the assembly test set (fixed seed).

Writes into OUTDIR: ref.fa (one contig "sim" of 200 blocks of 1200 bases with homopolymers and
short tandem repeats added), haps.fa (both haplotypes of every block, the reads' source),
regions.bed (the active regions), truth.vcf (the planted variants, H naming the haplotype) and truth.tsv (per region: name, padded start and end, active
start and end, the two haplotypes of the padded window, and each haplotype's variants as
1-based VCF-style pos:ref:alt items).
"""
import random
import sys

BLOCK, REGIONS, PAD = 1200, 200, 100
rng = random.Random(29)


def bases(n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def block_with_repeats():
    b = list(bases(BLOCK))
    repeats = []
    for _ in range(rng.randint(1, 3)):
        if rng.random() < 0.4:
            unit = rng.choice("ACGT") * 1
            text = unit * rng.randint(8, 20)
        else:
            unit = bases(rng.randint(2, 4))
            text = unit * rng.randint(5, 10)
        at = rng.randint(350, 850 - len(text))
        b[at:at + len(text)] = list(text)
        repeats.append((at, at + len(text)))
    return "".join(b), repeats


def variants(block, lo, hi, repeats, n):
    """n non-overlapping variants with their reference span inside [lo, hi), at least 12 apart."""
    out, taken = [], []
    for _ in range(200):
        if len(out) == n:
            break
        kind = rng.choice(["snp", "snp", "ins", "del"])
        size = 1 if kind == "snp" else rng.choice([1, 1, 2, 3, 5, 8, 13, 21, 30])
        inside = [r for r in repeats if r[0] >= lo and r[1] <= hi]
        if inside and rng.random() < 0.3:
            r = rng.choice(inside)
            pos = rng.randint(r[0], r[1] - 1)
        else:
            pos = rng.randint(lo, hi - 1)
        span = (pos - 1, pos + (size if kind == "del" else 1) + 1)
        if span[0] < lo or span[1] > hi or any(s < span[1] + 12 and span[0] < e + 12 for s, e in taken):
            continue
        taken.append(span)
        if kind == "snp":
            alt = rng.choice([c for c in "ACGT" if c != block[pos]])
            out.append((pos, block[pos], alt))
        elif kind == "ins":
            out.append((pos - 1, block[pos - 1], block[pos - 1] + bases(size)))
        else:
            out.append((pos - 1, block[pos - 1:pos + size], block[pos - 1]))
    return sorted(out)


def apply(block, vs, start, end):
    """The haplotype of block[start:end) with the variants applied."""
    out, at = [], start
    for pos, ref, alt in vs:
        out.append(block[at:pos])
        out.append(alt)
        at = pos + len(ref)
    out.append(block[at:end])
    return "".join(out)


def main(outdir):
    ref, haps, bed, truth, vcf = [], [], [], [], []
    for i in range(REGIONS):
        block, repeats = block_with_repeats()
        length = rng.randint(100, 400)
        a0 = BLOCK // 2 - length // 2 + rng.randint(-30, 30)
        a1 = a0 + length
        h1 = variants(block, a0 + 10, a1 - 10, repeats, rng.randint(1, 4))
        kind = rng.random()
        h2 = h1 if kind < 0.3 else ([] if kind < 0.65 else variants(block, a0 + 10, a1 - 10, repeats, rng.randint(1, 4)))
        off = i * BLOCK
        ref.append(block)
        name = "region%03d" % i
        for j, vs in enumerate((h1, h2)):
            haps.append(">%s_%d\n%s\n" % (name, j + 1, apply(block, vs, 0, BLOCK)))
        bed.append("sim\t%d\t%d\t%s\n" % (off + a0, off + a1, name))
        for j, vs in enumerate((h1, h2)):
            for p, r, a in vs:
                vcf.append((off + p + 1, "sim\t%d\t.\t%s\t%s\t.\t.\tH=%s_%d\n" % (off + p + 1, r, a, name, j + 1)))
        text = lambda vs: ",".join("%d:%s:%s" % (off + p + 1, r, a) for p, r, a in vs) or "."
        truth.append("\t".join([name, str(off + a0 - PAD), str(off + a1 + PAD), str(off + a0), str(off + a1),
                                apply(block, h1, a0 - PAD, a1 + PAD), apply(block, h2, a0 - PAD, a1 + PAD),
                                text(h1), text(h2)]) + "\n")
    seq = "".join(ref)
    with open(outdir + "/ref.fa", "w") as f:
        f.write(">sim\n" + "\n".join(seq[k:k + 60] for k in range(0, len(seq), 60)) + "\n")
    with open(outdir + "/truth.vcf", "w") as f:
        f.write("##fileformat=VCFv4.2\n##contig=<ID=sim,length=%d>\n" % len(seq))
        f.write('##INFO=<ID=H,Number=1,Type=String,Description="Haplotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        f.writelines(line for _, line in sorted(vcf, key=lambda v: v[0]))
    with open(outdir + "/haps.fa", "w") as f:
        f.writelines(haps)
    with open(outdir + "/regions.bed", "w") as f:
        f.writelines(bed)
    with open(outdir + "/truth.tsv", "w") as f:
        f.writelines(truth)


if __name__ == "__main__":
    main(sys.argv[1])
