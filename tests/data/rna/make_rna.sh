#!/usr/bin/env bash
# Makes the spliced RNA test BAM (with .bai) over the bundled reference: SAM text with N CIGARs
# from rnasim.awk, NM and MD added by samtools calmd, sorted and indexed by samtools.
# Usage: make_rna.sh OUT.bam [SEED] [READS] [GENES]   (a large BAM for benchmarks: READS 300000,
# GENES 200)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1; seed=${2:-17}; reads=${3:-600}; genes=${4:-3}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
awk -v seed="$seed" -v reads="$reads" -v genes="$genes" -f "$here/rnasim.awk" "$here/../ref.fa" > "$tmp/reads.sam"
samtools sort -@2 -o "$tmp/sorted.bam" "$tmp/reads.sam" 2>/dev/null
samtools calmd -b "$tmp/sorted.bam" "$here/../ref.fa" > "$out" 2>/dev/null
samtools index "$out"
