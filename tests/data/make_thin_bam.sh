#!/usr/bin/env bash
# Makes a sparse copy (with .bai) of a coordinate-sorted BAM: the reads overlapping the REGIONs
# (contig:start-end, 1-based, inclusive) are kept whole, the others thinned to FRACTION with
# samtools' seeded subsampling, so that stretches without reads of every length lie between
# dense islands and lone reads, with each read kept at most once.
# Usage: make_thin_bam.sh IN.bam OUT.bam SEED.FRACTION [REGION...]   (e.g. 7.002: seed 7, 0.2 %)
set -euo pipefail
in=$1; out=$2; fraction=$3; shift 3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: > "$tmp/islands.bed"
for region in "$@"; do
  contig=${region%:*}; span=${region##*:}
  printf '%s\t%d\t%d\n' "$contig" $((${span%-*} - 1)) "${span#*-}" >> "$tmp/islands.bed"
done
# The pieces stay uncompressed: only the merged copy is kept.
samtools view -u -L "$tmp/islands.bed" -U "$tmp/rest.bam" -o "$tmp/islands.bam" "$in"
samtools view -u -s "$fraction" -o "$tmp/thin.bam" "$tmp/rest.bam"
samtools merge -f -o "$out" "$tmp/islands.bam" "$tmp/thin.bam"
samtools index "$out"
