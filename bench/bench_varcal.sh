#!/usr/bin/env bash
# Times VarCal (wall time, peak RSS, and the share spent in training from the timing report) on
# 1 and 8 threads, beside bcftools view reading the same VCF as the I/O floor (no open-source
# peer trains this model), on two call sets:
#   end to end  our Genotyper's calls (low emit threshold) of the simulated genome's first
#               haplotype, every other planted site as the training and truth resource
#   synthetic   SNPS annotated SNPs drawn from two distributions
# Usage: bench/bench_varcal.sh [BUILD_DIR] [SNPS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
snps=${2:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
measure() {  # measure LABEL COMMAND...
  /usr/bin/time -f '%e %M' -o "$work/time" "${@:2}" >/dev/null 2>"$work/log" || { tail -5 "$work/log"; exit 1; }
  read -r wall rss < "$work/time"
  # Training: fitting and scoring both mixture models; the rest of vqsr::recalibrate is chiefly
  # the plot file's grids.
  local figures
  figures=$(awk -v w="$wall" '/^vqsr::train(Good|Bad)Model:/ { t += $(NF - 1); seen = 1 }
    /^vqsr::recalibrate:/ { r = $(NF - 1) }
    END { if (seen) printf ", training %.2fs (%.0f %%), plot and output %.2fs", t, (w > 0 ? 100 * t / w : 0), r - t }' \
    "$work/log")
  echo "  $1: ${wall}s wall, $((rss / 1024)) MB peak RSS$figures"
}
bench_set() {  # bench_set REF CALLS RESOURCE_OPTIONS... -- ANNOTATION_OPTIONS...
  local ref=$1 calls=$2 resources=() annotations=()
  shift 2
  while [ "$1" != -- ]; do resources+=("$1"); shift; done
  shift
  annotations=("$@")
  echo "input: $(zcat "$calls" | grep -vc '^#') records"
  for t in 1 8; do
    measure "driver VarCal -t $t" "$build/driver" -t "$t" -r "$ref" --algo VarCal --vcf "$calls" "${resources[@]}" \
      "${annotations[@]}" --tranches_file "$work/out.tranches" --plot_file "$work/out.plot" "$work/recal.vcf.gz"
    measure "bcftools view --threads $t" bcftools view --threads "$t" "$calls"
  done
}

echo "== end to end: Genotyper calls of the simulated genome"
cmake --build "$build" --target genotyper_sim >/dev/null
sim=$build/testdata/genotyper
"$build/driver" -t 8 -r "$sim/ref.fa" -i "$sim/hap1.bam" --algo Genotyper --emit_conf 0 --call_conf 0 \
  "$work/e2e.vcf.gz" 2>/dev/null
(bcftools view -h "$sim/truth.vcf.gz"; bcftools view -H "$sim/truth.vcf.gz" | awk 'NR % 2 == 0') | bgzip \
  > "$work/planted.vcf.gz"
tabix -p vcf "$work/planted.vcf.gz"
# MQ is constant on these reads (all map uniquely), so it is left out.
bench_set "$sim/ref.fa" "$work/e2e.vcf.gz" \
  --resource "$work/planted.vcf.gz" --resource_param planted,known=false,training=true,truth=true,prior=15.0 -- \
  --annotation QD --annotation FS --annotation MQRankSum --annotation ReadPosRankSum --annotation SOR

echo "== synthetic: $snps annotated SNPs"
"$root/tests/data/make_big_ref.sh" "$work/ref.fa" >/dev/null 2>&1
"$root/tests/data/vqsr/make_varcal.sh" "$work" "$snps" "$work/ref.fa"
bench_set "$work/ref.fa" "$work/calls.vcf.gz" \
  --resource "$work/training.vcf.gz" --resource_param train,known=false,training=true,truth=true,prior=15.0 \
  --resource "$work/known.vcf.gz" --resource_param dbsnp,known=true,prior=2.0 -- \
  --annotation QD --annotation FS --annotation MQ --annotation MQRankSum --annotation ReadPosRankSum \
  --annotation SOR
