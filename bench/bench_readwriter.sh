#!/usr/bin/env bash
# Times a whole ReadWriter run of the driver on 1, 2, 4 and 8 threads beside `samtools view -b`
# with the same number of threads, on a simulated BAM of a few hundred thousand reads. The
# bundled genome is small, so shards of 10 kb give the workers enough pieces to share.
# Usage: bench/bench_readwriter.sh [BUILD_DIR] [PAIRS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
pairs=${2:-150000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$root/tests/data/make_big_bam.sh" "$work/in.bam" "$pairs" >/dev/null 2>&1
reads=$(samtools view -c "$work/in.bam")
echo "input: $reads reads, $(stat -c %s "$work/in.bam") bytes"
printf "%-8s %12s %12s\n" threads driver_s samtools_s
TIMEFORMAT=%R
for t in 1 2 4 8; do
  d=$( { time "$build/driver" -t "$t" -r "$root/tests/data/ref.fa" -i "$work/in.bam" \
          --shard_param 10000/1000 --algo ReadWriter "$work/out.bam" 2>/dev/null; } 2>&1 )
  s=$( { time samtools view -b -@ "$((t - 1))" -o "$work/sam.bam" "$work/in.bam"; } 2>&1 )
  printf "%-8s %12s %12s\n" "$t" "$d" "$s"
done
