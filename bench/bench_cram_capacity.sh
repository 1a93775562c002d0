#!/usr/bin/env bash
# Times CRAM writing by the driver under slice and container capacities far above what the reads
# fill, beside the default sizes, on the sample reads as they are (three contigs) and spread over
# 145 contigs (copies of the sample contigs, one container at least per contig). A capacity should
# cost what the reads it holds cost: the figures of each row stay near the default's.
# Prints the driver's own report of each run: peak memory, user, system and wall seconds.
# Usage: bench/bench_cram_capacity.sh [BUILD_DIR] [THREADS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
threads=${2:-4}
data=$root/tests/data
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 97 copies of chr1, 47 of chr2 and chrM; each read goes to the copy its name picks, mates alike.
awk -v out="$work/many.fa" '
  /^>/ { name = substr($1, 2); next } { seq[name] = seq[name] $0 "\n" }
  END {
    for (k = 0; k < 97; k++) printf ">chr1_%d\n%s", k, seq["chr1"] > out
    for (k = 0; k < 47; k++) printf ">chr2_%d\n%s", k, seq["chr2"] > out
    printf ">chrM\n%s", seq["chrM"] > out
  }' "$data/ref.fa"
samtools faidx "$work/many.fa"
samtools view -h "$data/sample.bam" | awk 'BEGIN { OFS = "\t" }
  function copies(c) { return c == "chr1" ? 97 : c == "chr2" ? 47 : 0 }
  function pick(s, n,   i, x) {
    x = 0
    for (i = 1; i <= length(s); i++) x = (x * 31 + index("0123456789abcdefghijklmnopqrstuvwxyz_", substr(s, i, 1))) % 1000003
    return x % n
  }
  /^@SQ/ {
    split($2, a, ":"); n = copies(a[2])
    if (n == 0) { print; next }
    for (k = 0; k < n; k++) print "@SQ", "SN:" a[2] "_" k, $3
    next
  }
  /^@/ { print; next }
  { n = copies($3); if (n) $3 = $3 "_" pick($1, n); if ($7 != "=" && copies($7)) $7 = $7 "_" pick($1, copies($7)); print }' |
  samtools sort -o "$work/many.bam" - 2>/dev/null
samtools index "$work/many.bam"

printf "%-10s %-52s %s\n" input cram_options "driver report (peak bytes, user, sys, real)"
for input in sample many; do
  if [ $input = sample ]; then bam=$data/sample.bam ref=$data/ref.fa; else bam=$work/many.bam ref=$work/many.fa; fi
  for options in "" slices_per_container=10000 reads_per_slice=2147483647 \
                 reads_per_slice=46340,slices_per_container=46341 reads_per_slice=1 \
                 reads_per_slice=1,slices_per_container=2147483647; do
    rm -f "$work"/out.cram*
    report=$("$build/driver" -t "$threads" -r "$ref" -i "$bam" --algo ReadWriter \
               ${options:+--cram_options $options} "$work/out.cram" 2>&1 >/dev/null | grep '^overall:' || echo failed)
    printf "%-10s %-52s %s\n" "$input" "${options:-(default)}" "$report"
  done
done
