#!/usr/bin/env bash
# Makes the tumour / normal fixtures of the somatic caller tests over ../ref.fa, deterministically
# (fixed seeds):
#   normal.bam   sample NORMAL, ~30x read pairs (15 % with overlapping mates) over chr1:2001-12000 from two haplotypes that
#                differ at germline SNPs (truth_germline.txt)
#   tumor.bam    sample TUMOR, ~60x over the same region: the normal's haplotypes plus planted
#                somatic SNVs at allele fractions 10-50 % (truth_somatic.txt, 1-based POS REF ALT AF)
#   power_ref.txt  detection powers recomputed in Python (power_ref.py)
# Usage: make.sh
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp" <<'PY'
import random, sys
tmp = sys.argv[1]
seq = []
with open("../ref.fa") as f:
    name = None
    for line in f:
        if line.startswith(">"):
            name = line[1:].split()[0]
            continue
        if name == "chr1":
            seq.append(line.strip())
ref = "".join(seq)
START, END, RLEN, INS = 2000, 12000, 100, 300
rng = random.Random(4242)
def other(b):
    return rng.choice([x for x in "ACGT" if x != b])
positions = rng.sample(range(START + 400, END - 400), 60)
germ = sorted(positions[:20])
som = sorted(positions[20:])
germAlt = {p: other(ref[p]) for p in germ}
somAlt = {p: other(ref[p]) for p in som}
somAf = {p: [0.1, 0.2, 0.3, 0.5][i % 4] for i, p in enumerate(som)}
hap = [list(ref), list(ref)]
for p in germ:
    hap[1][p] = germAlt[p]
comp = {"A": "T", "C": "G", "G": "C", "T": "A"}
def simulate(sample, depth, somatic, seed):
    r = random.Random(seed)
    pairs = (END - START) * depth // (2 * RLEN)
    out = []
    for i in range(pairs):
        h = r.randrange(2)
        # Some short fragments, whose mates overlap.
        frag = r.randint(RLEN, 190) if r.random() < 0.15 else max(2 * RLEN, int(r.gauss(INS, 30)))
        s = r.randrange(START, END - frag)
        fragSeq = hap[h][s:s + frag]
        if somatic:
            for p in som:
                if s <= p < s + frag and r.random() < somAf[p]:
                    fragSeq[p - s] = somAlt[p]
        rname = "%s_%d" % (sample, i)
        ends = [(s, fragSeq[:RLEN]), (s + frag - RLEN, fragSeq[frag - RLEN:])]
        rev1 = r.randrange(2) == 1
        for m in range(2):
            pos, bases = ends[m]
            bases = list(bases)
            quals = []
            for j in range(RLEN):
                q = r.randint(25, 40)
                if r.random() < 0.003:
                    bases[j] = other(bases[j]) if bases[j] in "ACGT" else bases[j]
                    q = r.randint(5, 25)
                quals.append(chr(q + 33))
            reverse = (m == 1) != rev1
            mpos = ends[1 - m][0]
            flag = 1 | 2 | (0x40 if m == 0 else 0x80) | (0x10 if reverse else 0) | (0x20 if not reverse else 0)
            tlen = frag if pos == s else -frag
            out.append("\t".join([rname, str(flag), "chr1", str(pos + 1), "60", "%dM" % RLEN, "=",
                                  str(mpos + 1), str(tlen), "".join(bases), "".join(quals), "RG:Z:" + sample.lower()]))
    with open("%s/%s.sam" % (tmp, sample.lower()), "w") as f:
        f.write("@HD\tVN:1.6\tSO:unsorted\n")
        f.write("@SQ\tSN:chr1\tLN:60000\n@SQ\tSN:chr2\tLN:40000\n@SQ\tSN:chrM\tLN:16569\n")
        f.write("@RG\tID:%s\tSM:%s\tLB:lib_%s\tPL:ILLUMINA\n" % (sample.lower(), sample, sample.lower()))
        f.write("\n".join(out) + "\n")
simulate("NORMAL", 30, False, 11)
simulate("TUMOR", 60, True, 12)
with open("truth_germline.txt", "w") as f:
    for p in germ:
        f.write("chr1\t%d\t%s\t%s\n" % (p + 1, ref[p], germAlt[p]))
with open("truth_somatic.txt", "w") as f:
    for p in som:
        f.write("chr1\t%d\t%s\t%s\t%.2f\n" % (p + 1, ref[p], somAlt[p], somAf[p]))
PY
for s in normal tumor; do
  samtools sort -l 9 -o "$s.bam" "$tmp/$s.sam"
  samtools index "$s.bam"
done
python3 power_ref.py > power_ref.txt
echo "onco fixtures written in $(pwd)"
