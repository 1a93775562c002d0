#!/usr/bin/env bash
# Simulates the germline calling test set: a synthesised 1.2 Mb reference with a planted diploid
# truth (synth_genome.py), 2x150 reads at about 30x (15x per haplotype) from dwgsim with fixed
# seeds, aligned with bwa mem (read group naming sample "sim") and coordinate-sorted. Writes into
# OUTDIR:
#   ref.fa(.fai)          the reference
#   sim.bam(.bai)         reads of both haplotypes
#   hap1.bam(.bai)        reads of the first haplotype alone
#   truth.vcf.gz(.tbi)    the planted variants with their genotypes, left-normalised
#   truth_hap1.vcf.gz     the variants the first haplotype carries, as haploid genotypes
# Usage: make_genotyper_sim.sh OUTDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
python3 "$here/synth_genome.py" . 17
samtools faidx ref.fa
bwa index ref.fa 2>/dev/null
{
  echo '##fileformat=VCFv4.2'
  awk '{printf "##contig=<ID=%s,length=%s>\n", $1, $2}' ref.fa.fai
  echo '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">'
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsim\n'
} > header.vcf
cat header.vcf truth.body | bcftools norm -f ref.fa -Oz -o truth.vcf.gz 2>/dev/null
tabix -f -p vcf truth.vcf.gz
# First haplotype: its allele of each site (the ones it carries), haploid.
bcftools view -i 'GT[0]!="ref" && GT[0]~"^[1-9]"' truth.vcf.gz 2>/dev/null |
  awk -F'\t' -v OFS='\t' '/^#/ { print; next } { split($10, g, "|"); split($5, a, ","); $5 = a[g[1]]; $10 = "1"; print }' |
  bcftools norm -f ref.fa -Oz -o truth_hap1.vcf.gz 2>/dev/null
tabix -f -p vcf truth_hap1.vcf.gz
for h in 1 2; do
  samtools faidx hap$h.fa
  dwgsim -H -z $((23 * h)) -C 15 -y 0 -1 150 -2 150 -d 400 -s 40 -e 0.002-0.01 -E 0.002-0.01 -r 0 -R 0 hap$h.fa h$h >/dev/null 2>&1
  for r in 1 2; do
    gzip -dc h$h.bwa.read$r.fastq.gz | awk -v p="h$h" 'NR % 4 == 1 { sub(/^@/, "@" p "_") } { print }' >> r$r.fq
  done
done
bwa mem -t 4 -K 10000000 -R '@RG\tID:sim\tSM:sim\tPL:ILLUMINA' ref.fa r1.fq r2.fq 2>/dev/null |
  samtools sort -@2 -o sim.bam - 2>/dev/null
samtools index sim.bam
samtools view -b -e 'qname =~ "^h1_"' -o hap1.bam sim.bam
samtools index hap1.bam
mv ref.fa ref.fa.fai sim.bam sim.bam.bai hap1.bam hap1.bam.bai truth.vcf.gz truth.vcf.gz.tbi truth_hap1.vcf.gz \
  truth_hap1.vcf.gz.tbi "$out/"
