#!/usr/bin/env bash
# Simulated active regions for the assembler tests: planted haplotypes (fixed seed), 2x150 reads
# at 30x (15x per haplotype) with 0.3 % errors from dwgsim, aligned with bwa mem, sorted and
# indexed with samtools. Usage: make_assembly_sim.sh OUTDIR
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
python3 "$here/plant_haplotypes.py" "$out"
samtools faidx "$out/ref.fa"
bcftools norm -f "$out/ref.fa" -o "$out/truth.norm.vcf" "$out/truth.vcf" 2>/dev/null
bwa index "$out/ref.fa" 2>/dev/null
dwgsim -z 29 -C 15 -1 150 -2 150 -d 350 -s 30 -e 0.003 -E 0.003 -r 0 -R 0 -X 0 -y 0 -H \
  "$out/haps.fa" "$out/reads" >/dev/null 2>&1
bwa mem -t 2 -v 1 -R '@RG\tID:sim\tSM:sim' "$out/ref.fa" "$out/reads.bwa.read1.fastq.gz" \
  "$out/reads.bwa.read2.fastq.gz" 2>/dev/null | samtools sort -o "$out/sim.bam.tmp" - 2>/dev/null
mv "$out/sim.bam.tmp" "$out/sim.bam"
samtools index "$out/sim.bam"
rm -f "$out"/reads.* "$out"/ref.fa.{amb,ann,bwt,pac,sa}
