#!/usr/bin/env bash
# Times gVCF output through the caller base: the test caller (driver_testalgos) turns a table of
# reference stretches and sites over a few megabases into a bgzip-compressed, indexed gVCF on 1
# and 8 threads, beside bcftools view -Oz plus tabix writing the same records.
# Usage: bench/bench_gvcf.sh [BUILD_DIR] [MEGABASES]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
mb=${2:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk -v mb="$mb" 'BEGIN { srand(7); split("ACGT", b, "");
  for (c = 1; c <= 2; c++) { print ">chr" c; n = mb * 500000;
    for (i = 0; i < n; i += 60) { s = ""; for (j = 0; j < 60; j++) s = s b[int(rand() * 4) + 1]; print s } } }' > "$work/ref.fa"
samtools faidx "$work/ref.fa"
awk 'BEGIN { srand(11); split("0 0.3 0.5 1.5 4.5 6.5 8.5 12", g, " ") }
  { len[$1] = $2 }
  END { for (c in len) { for (p = 1; p <= len[c]; p = e + 1) {
          e = p + int(rand() * (rand() < 0.2 ? 3000 : 120)); if (e > len[c]) e = len[c]; q = g[int(rand() * 8) + 1];
          printf "ref %s %d %d %d 2 0,%s,%s\n", c, p, e, 5 + int(rand() * 40), -q, -2 * q }
        for (p = 500; p + 10 < len[c]; p += 700 + int(rand() * 2000))
          printf "call %s %d N A snp 2:-9,0,-9\n", c, p } }' "$work/ref.fa.fai" > "$work/table.txt"
echo "reference: $(awk '{ s += $2 } END { print s }' "$work/ref.fa.fai") bases, table: $(wc -l < "$work/table.txt") lines"
TIMEFORMAT=%R
for t in 1 8; do
  s=$( { time "$build/tests/driver_testalgos" -t "$t" -r "$work/ref.fa" --algo TestCaller --table "$work/table.txt" \
           --sample S1 --no_annotations --emit_mode gvcf "$work/out$t.g.vcf.gz" 2>/dev/null; } 2>&1 )
  echo "driver TestCaller gvcf -t $t: ${s}s ($(zcat "$work/out$t.g.vcf.gz" | grep -vc '^#') records)"
done
zcat "$work/out1.g.vcf.gz" > "$work/plain.vcf"
for t in 1 8; do
  s=$( { time ( bcftools view --threads "$((t - 1))" -Oz -o "$work/bcf$t.vcf.gz" "$work/plain.vcf" &&
                tabix -p vcf "$work/bcf$t.vcf.gz" ); } 2>&1 )
  echo "bcftools view -Oz --threads $((t - 1)) + tabix: ${s}s"
done
