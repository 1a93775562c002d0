#!/usr/bin/env bash
# Times VariantEvaluator on 1 and 8 threads beside bcftools stats on the same simulated VCF
# (two samples, SNPs with a tenth multi-allelic, indels) over a 30 Mb reference, with a
# dbSNP-like comparison file holding every third record.
# Usage: bench/bench_varianteval.sh [BUILD_DIR] [RECORDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
records=${2:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The evaluation reads only the reference's contig list, so the bases need not be random.
awk 'BEGIN { srand(7); for (i = 0; i < 1000; i++) { l = ""; for (j = 0; j < 60; j++) l = l substr("ACGT", int(rand() * 4) + 1, 1); lines[i] = l }
  for (c = 1; c <= 3; c++) { print ">chr" c; for (k = 0; k < 166667; k++) print lines[int(rand() * 1000)] } }' > "$work/ref.fa"
samtools faidx "$work/ref.fa"

awk -v n="$records" 'BEGIN { srand(11); OFS = "\t"
  print "##fileformat=VCFv4.2"; print "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">"
  for (c = 1; c <= 3; c++) print "##contig=<ID=chr" c ",length=10000020>"
  print "#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT", "S1", "S2"
  split("0/0 0/1 1/1 ./.", gts, " "); per = int(n / 3); step = int(9900000 / per)
  for (c = 1; c <= 3; c++) for (k = 1; k <= per; k++) {
    r = rand(); ref = substr("ACGT", int(rand() * 4) + 1, 1); alt = ref == "A" ? "G" : "A"
    if (r < 0.07) alt = alt ",T"; else if (r < 0.2) alt = ref "CT"; else if (r < 0.3) { alt = ref; ref = ref "GA" }
    print "chr" c, k * step, ".", ref, alt, 50, "PASS", ".", "GT", gts[int(rand() * 4) + 1], gts[int(rand() * 4) + 1] } }' |
  bgzip -c > "$work/calls.vcf.gz"
tabix -p vcf "$work/calls.vcf.gz"
bcftools view -h "$work/calls.vcf.gz" | grep -v '^##FORMAT' | sed 's/\tFORMAT.*//' > "$work/dbsnp.vcf"
bcftools view -H "$work/calls.vcf.gz" | awk 'NR % 3 == 0' | cut -f1-8 >> "$work/dbsnp.vcf"
bgzip "$work/dbsnp.vcf" && tabix -p vcf "$work/dbsnp.vcf.gz"
echo "input: $(bcftools view -H "$work/calls.vcf.gz" | wc -l) records, dbsnp $(bcftools view -H "$work/dbsnp.vcf.gz" | wc -l)"

TIMEFORMAT=%R
for t in 1 8; do
  s=$( { time "$build/driver" -t "$t" -r "$work/ref.fa" --algo VariantEvaluator --eval "$work/calls.vcf.gz" \
           --dbsnp "$work/dbsnp.vcf.gz" --known dbsnp "$work/report$t.txt" 2>/dev/null; } 2>&1 )
  echo "driver VariantEvaluator -t $t: ${s}s"
done
cmp "$work/report1.txt" "$work/report8.txt" && echo "reports of -t 1 and -t 8 identical"
s=$( { time bcftools stats "$work/calls.vcf.gz" > /dev/null; } 2>&1 )
echo "bcftools stats: ${s}s"
s=$( { time bcftools stats -s - "$work/calls.vcf.gz" > /dev/null; } 2>&1 )
echo "bcftools stats -s -: ${s}s"
s=$( { time bcftools stats "$work/calls.vcf.gz" "$work/dbsnp.vcf.gz" > /dev/null; } 2>&1 )
echo "bcftools stats calls dbsnp: ${s}s"
