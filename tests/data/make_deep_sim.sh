#!/usr/bin/env bash
# Makes a small whole-genome-like set at 30x for the scatter-gather sweeps, deterministically:
#   deep/ref.fa(.fai)      one 300 kb contig, chrA, with GC domains, interspersed repeats,
#                          homopolymers and short tandem repeats
#   deep/sim.bam(.bai)     2x150 pairs from wgsim (fixed seed) carrying SNPs and indels of a
#                          diploid sample, fragments of about 280 bases so that many mates
#                          overlap, base qualities varying along each read (wgsim writes one
#                          quality throughout, which would hide every quality rule), aligned
#                          with bwa mem and coordinate-sorted
# The bundled sample is too shallow for the blocks of a gVCF to show where its evidence depends
# on how the run was cut.
# Usage: make_deep_sim.sh OUTDIR          regenerate
#        make_deep_sim.sh OUTDIR --check  regenerate only when a file is missing
set -euo pipefail
out=$1
if [ "${2:-}" = "--check" ]; then
  for f in ref.fa ref.fa.fai sim.bam sim.bam.bai; do
    [ -s "$out/$f" ] || { "$0" "$out"; exit 0; }
  done
  exit 0
fi
out=$(mkdir -p "$out" && cd "$out" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

python3 - <<'PY' > ref.fa
import random
rng = random.Random(31)
BASES = "ACGT"
def background(n, gc):
    w = [(1 - gc) / 2, gc / 2, gc / 2, (1 - gc) / 2]
    return rng.choices(BASES, weights=w, k=n)
families = ["".join(background(300, 0.55)), "".join(background(1200, 0.42))]
seq, gc = [], 0.45
while len(seq) < 300000:
    r = rng.random()
    if r < 0.02:    # a repeat copy, 8 % diverged
        seq += [c if rng.random() > 0.08 else rng.choice(BASES) for c in rng.choice(families)]
    elif r < 0.10:  # a homopolymer
        seq += rng.choice(BASES) * rng.randint(6, 14)
    elif r < 0.20:  # a short tandem repeat
        seq += "".join(background(rng.randint(2, 4), gc)) * rng.randint(4, 12)
    else:
        if rng.random() < 0.01:
            gc = rng.uniform(0.35, 0.6)
        seq += background(rng.randint(50, 400), gc)
s = "".join(seq[:300000])
print(">chrA")
for i in range(0, len(s), 60):
    print(s[i:i + 60])
PY
samtools faidx ref.fa
bwa index ref.fa 2>/dev/null
wgsim -S 7 -N 30000 -1 150 -2 150 -d 280 -s 40 -e 0.01 -r 0.0015 -R 0.2 -X 0.3 ref.fa r1.fq r2.fq >/dev/null 2>&1
# Qualities: mostly 30-40, falling towards the read's end, with a few low bases throughout.
for r in 1 2; do
  awk -v seed=$((r * 977)) '
    function rnd() { state = (state * 16807) % 2147483647; return state / 2147483647 }
    BEGIN { state = seed; QC = "!\"#$%&'"'"'()*+,-./0123456789:;<=>?@ABCDEFGHIJ" }
    NR % 4 != 0 { print; next }
    {
      n = length($0); q = ""
      for (i = 1; i <= n; i++) {
        v = 40 - int(rnd() * 11) - int(12 * i / n * rnd())
        if (rnd() < 0.03) v = 2 + int(rnd() * 15)
        q = q substr(QC, v + 1, 1)
      }
      print q
    }' r$r.fq > q$r.fq
done
bwa mem -t 2 -R '@RG\tID:deep\tSM:deep\tLB:lib1\tPL:ILLUMINA' ref.fa q1.fq q2.fq 2>/dev/null |
  samtools sort -@2 -o sim.bam - 2>/dev/null
samtools index sim.bam
mv ref.fa ref.fa.fai sim.bam sim.bam.bai "$out/"
