#!/usr/bin/env bash
# The Snakemake workflow on the bundled data, two samples over eight shards whose cuts fall off
# the 1,000-base grid of the traversal's steps, against the single runs: joint calls, per-sample
# gVCFs, QualCal tables, duplicate metrics and marked reads.
# VCFs and BAMs are compared record for record and header line for header line, the lines that
# hold the command and its date left out; tables and metrics byte for byte.
# Usage: snakemake_scattergather_test.sh DRIVER SOURCE_DIR WORK_DIR
# Exits 77 (skipped, with the reason) when snakemake is not installed.
set -euo pipefail
driver=$1 src=$2 work=$3

if ! command -v snakemake >/dev/null; then
  echo "snakemake is not installed (scripts/setup.sh installs it): workflow test skipped" >&2
  exit 77
fi

rm -rf "$work" && mkdir -p "$work"
ref=$src/tests/data/ref.fa
bam=$src/tests/data/sample.bam
# The same reads under a second sample name, for the joint calls.
samtools view -H "$bam" | sed 's/SM:sample1/SM:other/' > "$work/other.sam"
samtools reheader "$work/other.sam" "$bam" > "$work/other.bam"
samtools index "$work/other.bam"

cat > "$work/config.yaml" <<YAML
driver: $driver
reference: $ref
samples:
  sample1: $bam
  other: $work/other.bam
shards: 8
threads: 1
outdir: $work/out
YAML
if ! snakemake -s "$src/workflows/Snakefile" --configfile "$work/config.yaml" --directory "$work" -j 2 -q \
    > "$work/snakemake.log" 2>&1; then
  cat "$work/snakemake.log" >&2
  tail -n 5 "$work"/out/logs/*.log >&2 || true
  exit 1
fi

single=$work/single
mkdir -p "$single"
run() { "$driver" -t 2 -r "$ref" "$@" 2>> "$single/driver.log"; }
for s in sample1 other; do
  in=$bam; [ "$s" = other ] && in=$work/other.bam
  run -i "$in" --algo Haplotyper --emit_mode gvcf "$single/$s.g.vcf.gz"
  run -i "$in" --algo QualCal "$single/$s.recal.table"
  run -i "$in" --algo LocusCollector --fun score_info "$single/$s.score.gz"
  run -i "$in" --algo Dedup --score_info "$single/$s.score.gz" --metrics "$single/$s.dedup.metrics" \
    "$single/$s.dedup.bam"
done
run --algo GVCFtyper -v "$single/sample1.g.vcf.gz" -v "$single/other.g.vcf.gz" "$single/joint.vcf.gz"

failed=0
same() {  # what, expected, got
  if ! diff -q "$2" "$3" >/dev/null; then
    echo "FAIL: the workflow's $1 differs from the single run's" >&2
    diff "$2" "$3" | head -n 20 >&2 || true
    failed=1
  fi
}
vcf() { bcftools view --no-version "$1" | grep -v '^##KorvalinCommandLine'; }
bam() { samtools view -h --no-PG "$1" | grep -v '^@PG'; }
cmpvcf() { vcf "$single/$1" > "$work/want.txt"; vcf "$work/out/$1" > "$work/got.txt"; same "$1" "$work/want.txt" "$work/got.txt"; }

records=$(bcftools view -H "$work/out/joint.vcf.gz" | wc -l)
[ "$records" -gt 0 ] || { echo "FAIL: the joint calls hold no record" >&2; failed=1; }
cmpvcf joint.vcf.gz
for s in sample1 other; do
  cmpvcf "$s.g.vcf.gz"
  same "$s.recal.table" "$single/$s.recal.table" "$work/out/$s.recal.table"
  same "$s.dedup.metrics" "$single/$s.dedup.metrics" "$work/out/$s.dedup.metrics"
  bam "$single/$s.dedup.bam" > "$work/want.txt"; bam "$work/out/$s.dedup.bam" > "$work/got.txt"
  same "$s.dedup.bam" "$work/want.txt" "$work/got.txt"
done
# The shards cut inside contigs, and together they cover the whole reference.
for join in joint.gvcftyper sample1.haplotyper other.qualcal sample1.dedup.metrics; do
  grep -q "the parts cover chr1:1-60000,chr2:1-40000,chrM:1-16569" "$work/out/logs/$join.join.log" ||
    { echo "FAIL: the $join join does not report the whole reference covered" >&2; failed=1; }
done
regions() { bcftools view -h "$1" | grep '^##driver_part=' | grep -o ';regions=[^;]*' | sed 's/^;regions=//'; }
[ "$(regions "$work/out/parts/sample1.1.g.vcf.gz")" = "chr1:1-14572" ] ||
  { echo "FAIL: the first shard is not chr1:1-14572" >&2; failed=1; }
# Every cut inside a contig falls off the grid: the parts step elsewhere than the single run.
cuts=$(for k in 1 2 3 4 5 6 7 8; do regions "$work/out/parts/sample1.$k.g.vcf.gz"; done |
  tr ',' '\n' | awk -F'[:-]' 'NF == 3 && !(($1 == "chr1" && $3 == 60000) || ($1 == "chr2" && $3 == 40000) || ($1 == "chrM" && $3 == 16569)) { print $3 }')
[ "$(echo "$cuts" | wc -l)" = 7 ] && ! echo "$cuts" | grep -q '000$' ||
  { echo "FAIL: the shards are not cut seven times off the 1,000-base grid: $(echo $cuts)" >&2; failed=1; }
[ "$failed" = 0 ] && echo "the workflow's joined outputs equal the single runs ($records joint records)"
exit "$failed"
