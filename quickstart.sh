#!/usr/bin/env bash
# Builds the driver (installing missing Debian packages) and runs the fullest pipeline that exists
# on the bundled example data: duplicate marking in two passes, indel realignment, base quality
# recalibration, the recalibrated reads written as CRAM, the read metrics, and SNP and indel
# calls from the recalibrated reads. The driver is all it builds (./test.sh builds the tests and
# the micro-benchmarks), and the example data are in the repository.
set -euo pipefail
cd "$(dirname "$0")"

scripts/setup.sh --target driver build -DCMAKE_BUILD_TYPE=Release

out=out/quickstart
driver=build/driver
rm -rf "$out" && mkdir -p "$out"

echo "== driver version"
"$driver" --version

threads=$(nproc)
ref=tests/data/ref.fa
run() {  # name, then the driver's arguments; the run log goes to $out/<name>.log
  local name=$1; shift
  echo "== $name"
  "$driver" -t "$threads" -r "$ref" "$@" 2> "$out/$name.log" || { cat "$out/$name.log"; exit 1; }
}

# Duplicate marking in two passes.
run locuscollector -i tests/data/sample.bam --algo LocusCollector --fun score_info "$out/score.txt.gz"
run dedup -i tests/data/sample.bam --algo Dedup --score_info "$out/score.txt.gz" \
  --metrics "$out/dedup_metrics.txt" "$out/deduped.bam"
samtools quickcheck "$out/deduped.bam"
echo "   $(samtools view -c -f 0x400 "$out/deduped.bam") of $(samtools view -c "$out/deduped.bam") reads marked as duplicates"

# Local realignment around insertions and deletions.
run realign -i "$out/deduped.bam" --algo Realigner "$out/realigned.bam"
samtools quickcheck "$out/realigned.bam"

# Base quality recalibration: collect the table, apply it as the reads are written, and compare.
run qualcal -i "$out/realigned.bam" --algo QualCal "$out/recal.table"
run recalibrate -q "$out/recal.table" -i "$out/realigned.bam" --algo ReadWriter "$out/recalibrated.bam"
run qualcal_after -q "$out/recal.table" -i "$out/realigned.bam" --algo QualCal "$out/recal.after.table"
"$driver" --algo QualCal --plot --before "$out/recal.table" --after "$out/recal.after.table" \
  "$out/recal.plot.csv" 2> "$out/plot.log"
samtools quickcheck "$out/recalibrated.bam"

# The recalibrated reads as CRAM, compressed against the reference.
run cram -i "$out/recalibrated.bam" --algo ReadWriter "$out/recalibrated.cram"
samtools quickcheck "$out/recalibrated.cram"
echo "   recalibrated.bam $(stat -c %s "$out/recalibrated.bam") bytes, recalibrated.cram $(stat -c %s "$out/recalibrated.cram") bytes"

# Quality-control metrics of the recalibrated reads, all in one pass.
run metrics -i "$out/recalibrated.bam" --algo AlignmentStat "$out/alignment_stat.txt" \
  --algo MeanQualityByCycle "$out/mean_quality_by_cycle.txt" --algo QualDistribution "$out/qual_distribution.txt" \
  --algo InsertSizeMetricAlgo "$out/insert_size.txt" --algo GCBias --summary "$out/gc_summary.txt" "$out/gc_bias.txt"

# Germline SNPs and indels from the recalibrated reads. The example reads cover the genome about
# five times, too thin for the default confidence of 30, so both callers' thresholds are lowered
# to 5: Genotyper's, and GVCFtyper's where it genotypes Haplotyper's gVCF.
conf=(--call_conf 5 --emit_conf 5)
run genotyper -i "$out/recalibrated.bam" --algo Genotyper --var_type both "${conf[@]}" "$out/variants.vcf.gz"
called=$(bcftools view -H "$out/variants.vcf.gz" | wc -l)
echo "   $called variants called"

run haplotyper -i "$out/recalibrated.bam" --algo Haplotyper --emit_mode gvcf "$out/haplotyper.g.vcf.gz"
run gvcftyper --algo GVCFtyper "${conf[@]}" "$out/haplotyper.vcf.gz" "$out/haplotyper.g.vcf.gz"
assembled=$(bcftools view -H "$out/haplotyper.vcf.gz" | wc -l)
echo "   $assembled variants called by local assembly"

echo
echo "Outputs in $out/:"
echo "  score.txt.gz (+.tbi)         per-read scores of the first duplicate-marking pass"
echo "  deduped.bam (+.bai)          reads with duplicates marked; dedup_metrics.txt"
echo "  realigned.bam (+.bai)        the deduplicated reads realigned around indels"
echo "  recal.table                  base quality recalibration table"
echo "  recalibrated.bam (+.bai)     reads with recalibrated qualities (BI/BD tags added)"
echo "  recal.after.table, recal.plot.csv   the table after recalibration and the plot data"
echo "  recalibrated.cram (+.crai, .bai)   the same reads as CRAM (version 2.1)"
echo "  alignment_stat.txt, mean_quality_by_cycle.txt, qual_distribution.txt, insert_size.txt,"
echo "  gc_bias.txt, gc_summary.txt  read metrics of the recalibrated reads"
echo "  variants.vcf.gz (+.tbi)      SNPs and indels called by Genotyper from recalibrated.bam"
echo "  haplotyper.g.vcf.gz (+.tbi)  the gVCF of Haplotyper (local assembly) from recalibrated.bam"
echo "  haplotyper.vcf.gz (+.tbi)    the gVCF genotyped by GVCFtyper"
echo "  *.log                        the run log of each step"
echo
echo "Calls at confidence 5: $called by Genotyper in $out/variants.vcf.gz, $assembled by local assembly in $out/haplotyper.vcf.gz"
