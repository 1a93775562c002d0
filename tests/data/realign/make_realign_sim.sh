#!/usr/bin/env bash
# Simulates the indel-realignment test set over the bundled reference: a diploid genome with
# planted indels (plant_indels.awk), 2x150 reads at about 30x from dwgsim with fixed seeds, aligned
# with bwa mem and coordinate-sorted. Writes into OUTDIR:
#   sim.bam(.bai)       the aligned reads (read group "sim", platform ILLUMINA)
#   truth.vcf.gz(.tbi)  every planted indel, left-normalised, with its genotype
#   known.vcf.gz(.tbi)  every other planted indel, as a known-sites file
#   truth.tsv           contig, D or I, length, first and last 0-based CIGAR position it may take
# Usage: make_realign_sim.sh OUTDIR [COVERAGE per haplotype, default 15]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ref=$here/../ref.fa
out=$1
coverage=${2:-15}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
awk -v seed=7 -v spacing=1500 -f "$here/plant_indels.awk" "$ref"
cp "$ref" ref.fa
samtools faidx ref.fa
bwa index ref.fa 2>/dev/null
{
  echo '##fileformat=VCFv4.2'
  awk '{printf "##contig=<ID=%s,length=%s>\n", $1, $2}' ref.fa.fai
  echo '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">'
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsim\n'
} > header.vcf
cat header.vcf all.body | bcftools norm -f ref.fa -Oz -o "$out/truth.vcf.gz" 2>/dev/null
tabix -f -p vcf "$out/truth.vcf.gz"
cat header.vcf all.body | awk '/^#/ || NR % 2 == 0' | bcftools norm -f ref.fa -Oz -o "$out/known.vcf.gz" 2>/dev/null
tabix -f -p vcf "$out/known.vcf.gz"
cp truth.tsv "$out/truth.tsv"
for h in 1 2; do
  samtools faidx hap$h.fa
  dwgsim -H -z $((11 * h)) -C "$coverage" -y $((h == 1 ? 1 : 0))e-2 -1 150 -2 150 -d 400 -s 40 -e 0.005 -E 0.01 -r 0 -R 0 hap$h.fa h$h >/dev/null 2>&1
  for r in 1 2; do
    gzip -dc h$h.bwa.read$r.fastq.gz | awk -v p="h$h" 'NR % 4 == 1 { sub(/^@/, "@" p "_") } { print }' >> r$r.fq
  done
done
bwa mem -t 2 -K 10000000 -R '@RG\tID:sim\tSM:sim\tPL:ILLUMINA' ref.fa r1.fq r2.fq 2>/dev/null |
  samtools sort -@2 -o "$out/sim.bam" - 2>/dev/null
samtools index "$out/sim.bam"
