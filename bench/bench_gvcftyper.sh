#!/usr/bin/env bash
# Times joint genotyping: GVCFtyper on 2 and on 100 gVCFs (simulated samples over a few
# megabases, written by the test caller of driver_testalgos from tables of
# tests/data/gvcftyper/make_tables.py) on 1 and 8 threads, wall time and peak RSS, beside
# bcftools merge -m all -g of the same files.
# Usage: bench/bench_gvcftyper.sh [BUILD_DIR] [MEGABASES]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
mb=${2:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk -v mb="$mb" 'BEGIN { srand(7); split("ACGT", b, "");
  for (c = 1; c <= 2; c++) { print ">chr" c; n = mb * 500000;
    for (i = 0; i < n; i += 60) { s = ""; for (j = 0; j < 60; j++) s = s b[int(rand() * 4) + 1]; print s } } }' > "$work/ref.fa"
samtools faidx "$work/ref.fa"
python3 "$root/tests/data/gvcftyper/make_tables.py" "$work/ref.fa" "$work" 100
for s in $(seq 0 99); do
  "$build/tests/driver_testalgos" -t 4 -r "$work/ref.fa" --algo TestCaller --table "$work/S$s.txt" --sample "S$s" \
    --emit_mode gvcf "$work/S$s.g.vcf.gz" 2>/dev/null
done
echo "reference: $(awk '{ s += $2 } END { print s }' "$work/ref.fa.fai") bases," \
  "gVCF records per sample: $(zcat "$work/S0.g.vcf.gz" | grep -vc '^#')"
measure() {  # label, command...
  local label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null 2>&1
  read -r secs kb < "$work/time"
  printf '%-44s %8.2fs %8d MB\n' "$label" "$secs" $((kb / 1024))
}
for n in 2 100; do
  files=$(for s in $(seq 0 $((n - 1))); do echo "$work/S$s.g.vcf.gz"; done)
  for t in 1 8; do
    measure "GVCFtyper $n gVCFs -t $t" "$build/driver" -r "$work/ref.fa" -t "$t" --algo GVCFtyper \
      "$work/joint$n.$t.vcf.gz" $files
  done
  for t in 1 8; do
    measure "bcftools merge -m all -g $n gVCFs --threads $((t - 1))" bcftools merge -m all -g "$work/ref.fa" \
      --threads $((t - 1)) -Oz -o "$work/merge$n.$t.vcf.gz" $files
  done
  echo "  records: GVCFtyper $(zcat "$work/joint$n.1.vcf.gz" | grep -vc '^#')," \
    "bcftools merge $(zcat "$work/merge$n.1.vcf.gz" | grep -vc '^#')"
done
