#!/usr/bin/env bash
# Times Haplotyper in gVCF mode on 1 and 8 threads (wall time, peak memory), checks that the
# records do not depend on the thread count, and times bcftools' own gVCF (mpileup | call -m
# -g 0) on the same BAM as a yardstick.
# Usage: bench/bench_haplotyper.sh [BUILD_DIR] [REF BAM]
#   Without REF and BAM, 2x150 reads at 30x are simulated from tests/data/ref.fa with dwgsim
#   (fixed seed, SNPs and indels) and aligned with bwa mem.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ref=${2:-}
bam=${3:-}
if [ -z "$ref" ]; then
  cp "$root/tests/data/ref.fa" "$root/tests/data/ref.fa.fai" "$work/"
  ref=$work/ref.fa
  bam=$work/sim.bam
  (cd "$work" && dwgsim -z 7 -1 150 -2 150 -C 30 -r 0.003 -R 0.2 -e 0.002 -E 0.004 -y 0 -d 400 -s 40 ref.fa sim \
     >/dev/null 2>&1 && bwa index ref.fa >/dev/null 2>&1 &&
   bwa mem -t 4 -R '@RG\tID:s\tSM:s1' ref.fa sim.bwa.read1.fastq.gz sim.bwa.read2.fastq.gz 2>/dev/null |
     samtools sort -o sim.bam - 2>/dev/null && samtools index sim.bam)
fi
for t in 1 8; do
  /usr/bin/time -f "Haplotyper gvcf -t $t: %e s wall, %U s user, %M kB peak" \
    "$build/driver" -t "$t" -r "$ref" -i "$bam" --algo Haplotyper --emit_mode gvcf "$work/t$t.g.vcf.gz" \
    2>&1 >/dev/null | grep '^Haplotyper'
done
cmp -s <(bcftools view -H "$work/t1.g.vcf.gz") <(bcftools view -H "$work/t8.g.vcf.gz") || echo "DIFFERS: -t 8"
/usr/bin/time -f "bcftools mpileup | bcftools call -m -g 0: %e s wall, %M kB peak" \
  bash -c "bcftools mpileup -a FORMAT/DP -f '$ref' '$bam' 2>/dev/null |
           bcftools call -m -g 0 -Oz -o '$work/bcftools.g.vcf.gz' 2>/dev/null" 2>&1 | tail -1
