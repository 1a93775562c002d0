#!/usr/bin/env bash
# Wall time and peak resident size of Realigner on 1, 2, 4 and 8 threads, beside a plain rewrite
# (driver --algo ReadWriter) and samtools view -b on the same simulated BAM with planted indels.
# The figure to watch is the cost over the plain rewrite and how it scales with threads.
# Usage: bench/bench_realigner.sh [BUILD_DIR] [COVERAGE per haplotype, default 400: ~300,000 pairs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
coverage=${2:-400}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ref=$root/tests/data/ref.fa
"$root/tests/data/realign/make_realign_sim.sh" "$work/sim" "$coverage"
in=$work/sim/sim.bam
echo "input: $(samtools view -c "$in") reads"
# Small shards, so that the 116 kb reference keeps every thread busy.
shards="--shard_param 20000/1000"
measure() { /usr/bin/time -f "%e s, %M KiB peak" "$@" 2>&1 >/dev/null | tail -1; }
for t in 1 2 4 8; do
  echo "-t $t Realigner:  $(measure "$build/driver" -t "$t" $shards -r "$ref" -i "$in" --algo Realigner -k "$work/sim/known.vcf.gz" "$work/r.bam")"
  echo "-t $t ReadWriter: $(measure "$build/driver" -t "$t" $shards -r "$ref" -i "$in" --algo ReadWriter "$work/w.bam")"
  echo "-@$t samtools view -b: $(measure samtools view -b -@ "$t" -o "$work/s.bam" "$in")"
done
