#!/usr/bin/env bash
# Times VarCal (wall time, peak RSS, and the share spent in training from the timing report) on
# 1 and 8 threads on a synthetic call set of annotated SNPs, beside bcftools view reading the
# same VCF as the I/O floor (no open-source peer trains this model).
# Usage: bench/bench_varcal.sh [BUILD_DIR] [SNPS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
snps=${2:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/tests/data/make_big_ref.sh" "$work/ref.fa" >/dev/null 2>&1
"$root/tests/data/vqsr/make_varcal.sh" "$work" "$snps" "$work/ref.fa"
echo "input: $(zcat "$work/calls.vcf.gz" | grep -vc '^#') records"
measure() {  # measure LABEL COMMAND...
  /usr/bin/time -f '%e %M' -o "$work/time" "${@:2}" >/dev/null 2>"$work/log" || { tail -5 "$work/log"; exit 1; }
  read -r wall rss < "$work/time"
  local train
  train=$(awk '/^vqsr::recalibrate:/ { print $(NF - 1) }' "$work/log")
  echo "$1: ${wall}s wall, $((rss / 1024)) MB peak RSS${train:+, training ${train}s}"
}
for t in 1 8; do
  measure "driver VarCal -t $t" "$build/driver" -t "$t" -r "$work/ref.fa" --algo VarCal --vcf "$work/calls.vcf.gz" \
    --resource "$work/training.vcf.gz" --resource_param train,known=false,training=true,truth=true,prior=15.0 \
    --resource "$work/known.vcf.gz" --resource_param dbsnp,known=true,prior=2.0 \
    --annotation QD --annotation FS --annotation MQ --annotation MQRankSum --annotation ReadPosRankSum \
    --annotation SOR --tranches_file "$work/out.tranches" --plot_file "$work/out.plot" "$work/recal.vcf.gz"
  measure "bcftools view --threads $t" bcftools view --threads "$t" "$work/calls.vcf.gz"
done
