#!/usr/bin/env bash
# Times CRAM writing and reading by the driver on 1, 2, 4 and 8 threads beside samtools with the
# same number of threads, on a simulated BAM of a few hundred thousand reads:
#   write: driver ReadWriter BAM -> CRAM          vs  samtools view -C -T ref
#   read:  driver ReadWriter CRAM -> BAM          vs  samtools view -b -T ref (from our CRAM)
# and prints the sizes of the CRAM files both write.
# Usage: bench/bench_cram.sh [BUILD_DIR] [PAIRS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
pairs=${2:-150000}
ref=$root/tests/data/ref.fa
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$root/tests/data/make_big_bam.sh" "$work/in.bam" "$pairs" >/dev/null 2>&1
reads=$(samtools view -c "$work/in.bam")
echo "input: $reads reads, $(stat -c %s "$work/in.bam") bytes"
printf "%-8s %14s %14s %14s %14s\n" threads write_driver_s write_samtools_s read_driver_s read_samtools_s
TIMEFORMAT=%R
for t in 1 2 4 8; do
  rm -f "$work"/out.cram* "$work"/sam.cram
  wd=$( { time "$build/driver" -t "$t" -r "$ref" -i "$work/in.bam" \
           --shard_param 10000/1000 --algo ReadWriter "$work/out.cram" 2>/dev/null; } 2>&1 )
  ws=$( { time samtools view -C -T "$ref" -@ "$((t - 1))" -o "$work/sam.cram" "$work/in.bam"; } 2>&1 )
  rd=$( { time "$build/driver" -t "$t" -r "$ref" -i "$work/out.cram" \
           --shard_param 10000/1000 --algo ReadWriter "$work/back.bam" 2>/dev/null; } 2>&1 )
  rs=$( { time samtools view -b -T "$ref" -@ "$((t - 1))" -o "$work/sam.bam" "$work/out.cram"; } 2>&1 )
  printf "%-8s %14s %14s %14s %14s\n" "$t" "$wd" "$ws" "$rd" "$rs"
done
echo "sizes: driver $(stat -c %s "$work/out.cram") bytes, samtools $(stat -c %s "$work/sam.cram") bytes"
