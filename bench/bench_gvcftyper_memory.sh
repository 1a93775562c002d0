#!/usr/bin/env bash
# Peak memory of joint genotyping against the thread count: GVCFtyper on INPUTS simulated gVCFs
# (the test caller of driver_testalgos over tables of tests/data/gvcftyper/make_tables.py, two
# contigs of 1 Mb) over an interval of the first contig, at -t 1, 8 and 32. Prints one line per
# thread count: wall time and peak RSS. The peak should grow with the inputs, not with inputs
# times threads.
# Usage: bench/bench_gvcftyper_memory.sh [BUILD_DIR] [INPUTS] [INTERVAL]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
inputs=${2:-200}
interval=${3:-chr1:1-500000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk 'BEGIN { srand(7); split("ACGT", b, "");
  for (c = 1; c <= 2; c++) { print ">chr" c;
    for (i = 0; i < 1000000; i += 60) { s = ""; for (j = 0; j < 60; j++) s = s b[int(rand() * 4) + 1]; print s } } }' \
  > "$work/ref.fa"
samtools faidx "$work/ref.fa"
python3 "$root/tests/data/gvcftyper/make_tables.py" "$work/ref.fa" "$work" "$inputs" >/dev/null
files=()
for ((s = 0; s < inputs; s++)); do
  "$build/tests/driver_testalgos" -t 1 -r "$work/ref.fa" --algo TestCaller --table "$work/S$s.txt" --sample "S$s" \
    --emit_mode gvcf "$work/S$s.g.vcf.gz" 2>/dev/null &
  if ((s % 3 == 2)); then wait; fi
  files+=("$work/S$s.g.vcf.gz")
done
wait
for t in 1 8 32; do
  /usr/bin/time -f "%e %M" -o "$work/time" "$build/driver" -r "$work/ref.fa" -t "$t" --interval "$interval" \
    --algo GVCFtyper "$work/joint.$t.vcf.gz" "${files[@]}" >/dev/null 2>&1
  read -r secs kb < "$work/time"
  printf 'GVCFtyper %d gVCFs %s -t %-2d %8.2f s %8d MB peak RSS\n' "$inputs" "$interval" "$t" "$secs" $((kb / 1024))
done
