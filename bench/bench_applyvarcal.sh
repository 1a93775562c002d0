#!/usr/bin/env bash
# Times ApplyVarCal (wall time and peak RSS) on 1 and 8 threads on a synthetic call set of
# annotated SNPs recalibrated by VarCal, beside bcftools view -Oz followed by tabix -p vcf on the
# same VCF: the floor of reading, compressing and indexing it again.
# Usage: bench/bench_applyvarcal.sh [BUILD_DIR] [SNPS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
snps=${2:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/tests/data/make_big_ref.sh" "$work/ref.fa" >/dev/null 2>&1
"$root/tests/data/vqsr/make_varcal.sh" "$work" "$snps" "$work/ref.fa"
echo "input: $(zcat "$work/calls.vcf.gz" | grep -vc '^#') records"
"$build/driver" -t 8 -r "$work/ref.fa" --algo VarCal --vcf "$work/calls.vcf.gz" \
  --resource "$work/training.vcf.gz" --resource_param train,known=false,training=true,truth=true,prior=15.0 \
  --resource "$work/known.vcf.gz" --resource_param dbsnp,known=true,prior=2.0 \
  --annotation QD --annotation FS --annotation MQ --annotation MQRankSum --annotation ReadPosRankSum \
  --annotation SOR --tranches_file "$work/snp.tranches" --plot_file "$work/snp.plot" "$work/recal.vcf.gz" \
  >/dev/null 2>"$work/varcal.log" || { tail -5 "$work/varcal.log"; exit 1; }
measure() {  # measure LABEL COMMAND...
  /usr/bin/time -f '%e %M' -o "$work/time" "${@:2}" >/dev/null 2>"$work/log" || { tail -5 "$work/log"; exit 1; }
  read -r wall rss < "$work/time"
  echo "$1: ${wall}s wall, $((rss / 1024)) MB peak RSS"
}
for t in 1 8; do
  measure "driver ApplyVarCal -t $t" "$build/driver" -t "$t" -r "$work/ref.fa" --algo ApplyVarCal \
    --vcf "$work/calls.vcf.gz" --var_type SNP --recal "$work/recal.vcf.gz" --tranches_file "$work/snp.tranches" \
    --sensitivity 99.0 "$work/out.vcf.gz"
  measure "bcftools view -Oz --threads $t + tabix" sh -c "bcftools view --threads $t -Oz -o '$work/copy.vcf.gz' \
    '$work/calls.vcf.gz' && tabix -f -p vcf '$work/copy.vcf.gz'"
done
