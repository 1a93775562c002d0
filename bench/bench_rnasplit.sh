#!/usr/bin/env bash
# Times RNASplitReadsAtJunction on 1 and 8 threads beside ReadWriter and `samtools view -b` on the
# same simulated spliced BAM (wall seconds and peak resident kilobytes). The bundled genome is
# small, so shards of 10 kb give the workers enough pieces to share.
# Usage: bench/bench_rnasplit.sh [BUILD_DIR] [READS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
reads=${2:-300000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ref=$root/tests/data/ref.fa
"$root/tests/data/rna/make_rna.sh" "$work/in.bam" 17 "$reads" 200 >/dev/null 2>&1
echo "input: $(samtools view -c "$work/in.bam") reads"
measure() { /usr/bin/time -f "%e s %M KB" "$@" 2>&1 >/dev/null | tail -1; }
for t in 1 8; do
  echo "RNASplitReadsAtJunction -t $t: $(measure "$build/driver" -t "$t" -r "$ref" -i "$work/in.bam" \
    --shard_param 10000/1000 --algo RNASplitReadsAtJunction --reassign_mapq 255:60 "$work/rna.bam")"
  echo "ReadWriter -t $t: $(measure "$build/driver" -t "$t" -r "$ref" -i "$work/in.bam" \
    --shard_param 10000/1000 --algo ReadWriter "$work/rw.bam")"
  echo "samtools view -b -@$((t - 1)): $(measure samtools view -b -@ "$((t - 1))" -o "$work/sam.bam" "$work/in.bam")"
done
