#!/usr/bin/env bash
# Simulates the contamination test set over ../../ref.fa into OUT (fixed seeds, so every run
# gives the same files):
#   pop.vcf.gz        SNP sites with population frequencies in the INFO form CEU={ALT,REF=f}
#                     (f the ALT frequency; some above 0.5, whose minor allele is then REF)
#   genotypes.vcf.gz  the first individual's genotypes (0/0, 0/1, 1/1) at every site
#   mix0.bam mix2.bam mix5.bam  the first individual with 0 %, 2 % and 5 % of the second one's
#                     reads (dwgsim read pairs, bwa mem, samtools view -s and merge), each in its own
#                     read group and sample (MIX0 / MIX2 / MIX5)
# Usage: make_mixtures.sh OUT      (about 20 s)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$here/../../ref.fa" "$tmp" <<'PY'
import random, sys
refPath, tmp = sys.argv[1], sys.argv[2]
contigs, order, name = {}, [], None
for line in open(refPath):
    if line.startswith(">"):
        name = line[1:].split()[0]; order.append(name); contigs[name] = []
    else:
        contigs[name].append(line.strip())
contigs = {k: "".join(v) for k, v in contigs.items()}
rng = random.Random(20261213)
sites = []
for c in ("chr1", "chr2"):
    seq = contigs[c]
    for p in range(500, len(seq) - 500, 25):
        if seq[p] not in "ACGT":
            continue
        alt = rng.choice([b for b in "ACGT" if b != seq[p]])
        f = round(rng.uniform(0.05, 0.5), 3) if rng.random() < 0.85 else round(rng.uniform(0.5, 0.9), 3)
        sites.append((c, p, seq[p], alt, f))
def draw():
    return [[1 if rng.random() < s[4] else 0 for s in sites] for _ in range(2)]
people = [draw(), draw()]
header = "##fileformat=VCFv4.1\n" + "".join("##contig=<ID=%s,length=%d>\n" % (c, len(contigs[c])) for c in order)
with open(tmp + "/pop.vcf", "w") as f:
    f.write(header + '##INFO=<ID=CEU,Number=1,Type=String,Description="population frequency">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for c, p, r, a, fr in sites:
        f.write("%s\t%d\t.\t%s\t%s\t.\t.\tCEU={%s,%s=%g}\n" % (c, p + 1, r, a, a, r, fr))
with open(tmp + "/genotypes.vcf", "w") as f:
    f.write(header + '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tIND1\n")
    for i, (c, p, r, a, fr) in enumerate(sites):
        gt = ["0/0", "0/1", "1/1"][people[0][0][i] + people[0][1][i]]
        f.write("%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t%s\n" % (c, p + 1, r, a, gt))
for who in range(2):
    for h in range(2):
        hap = {c: list(contigs[c]) for c in order}
        for i, (c, p, r, a, fr) in enumerate(sites):
            if people[who][h][i]:
                hap[c][p] = a
        with open("%s/ind%d_h%d.fa" % (tmp, who + 1, h), "w") as f:
            for c in ("chr1", "chr2"):
                f.write(">%s\n%s\n" % (c, "".join(hap[c])))
PY
for f in pop genotypes; do
  bgzip -c "$tmp/$f.vcf" > "$f.vcf.gz"
  tabix -f -p vcf "$f.vcf.gz"
done
bwa index "$here/../../ref.fa" -p "$tmp/ref" 2>/dev/null
seed=1
for ind in 1 2; do
  for h in 0 1; do
    # 12000 pairs of 100 bases per haplotype: about 48x per individual over chr1 and chr2.
    dwgsim -z $seed -N 12000 -1 100 -2 100 -d 300 -s 30 -e 0.002 -E 0.002 -r 0 -R 0 -y 0 \
      "$tmp/ind${ind}_h$h.fa" "$tmp/ind${ind}_h$h" >/dev/null 2>&1
    seed=$((seed + 1))
    for m in 1 2; do
      zcat "$tmp/ind${ind}_h$h.bwa.read$m.fastq.gz" | awk -v p="i${ind}h${h}_" 'NR % 4 == 1 {sub(/^@/, "@" p)} {print}' \
        >> "$tmp/ind${ind}_$m.fq"
    done
  done
  bwa mem -t 4 -v 1 "$tmp/ref" "$tmp/ind${ind}_1.fq" "$tmp/ind${ind}_2.fq" 2>/dev/null |
    samtools sort -@2 -o "$tmp/ind$ind.bam" - 2>/dev/null
done
for pct in 0 2 5; do
  keep=$(python3 -c "print('%.4f' % (1 - $pct / 100))")
  samtools view -b --subsample-seed 7 --subsample "$keep" -o "$tmp/a$pct.bam" "$tmp/ind1.bam"
  parts=("$tmp/a$pct.bam")
  if [ "$pct" != 0 ]; then
    samtools view -b --subsample-seed 9 --subsample "0.0$pct" -o "$tmp/b$pct.bam" "$tmp/ind2.bam"
    parts+=("$tmp/b$pct.bam")
  fi
  samtools merge -f -o "$tmp/m$pct.bam" "${parts[@]}"
  samtools addreplacerg -r "ID:mix$pct" -r "SM:MIX$pct" -m overwrite_all -o "mix$pct.bam" "$tmp/m$pct.bam"
  samtools index "mix$pct.bam"
done
