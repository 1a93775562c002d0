#!/usr/bin/env bash
# Makes the simulated 2x150 BAM of the metric comparisons in DIR: ref.fa (with .fai and .dict),
# sim.bam (with .bai), aligned by bwa mem, duplicates flagged (names "dup...") and a few pairs
# failing the quality checks (names "qcf...").
# Usage: make_metrics_bam.sh DIR [PAIRS] [SEED]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1; pairs=${2:-3000}; seed=${3:-777}
mkdir -p "$dir"
cd "$dir"
cp "$here/../ref.fa" ref.fa
samtools faidx ref.fa
samtools dict ref.fa > ref.dict 2>/dev/null
awk -v seed="$seed" -v pairs="$pairs" -f "$here/simpairs.awk" /dev/null
bwa index ref.fa 2>/dev/null
bwa mem -t 1 -K 10000000 -R '@RG\tID:rg1\tSM:sample1\tLB:lib1\tPL:ILLUMINA' ref.fa r1.fq r2.fq 2>/dev/null |
  awk 'BEGIN { OFS = "\t" }
       /^@/ { print; next }
       { if ($1 ~ /^dup.*x$/ && int($2 / 1024) % 2 == 0) $2 += 1024
         if ($1 ~ /^qcf/ && int($2 / 512) % 2 == 0) $2 += 512
         print }' |
  samtools sort -l 6 -o sim.bam - 2>/dev/null
samtools index sim.bam
rm -f r1.fq r2.fq ref.fa.amb ref.fa.ann ref.fa.bwt ref.fa.pac ref.fa.sa
