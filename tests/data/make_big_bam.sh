#!/usr/bin/env bash
# Makes a larger simulated BAM (with .bai) over the bundled reference, or over REF (a FASTA with
# the contigs chr1, chr2 and chrM, such as make_big_ref.sh makes), for integration tests and
# benchmarks that need more reads than the committed fixture holds. Over REF the pairs fall on
# the contigs in proportion to their lengths. READLEN is the length of every read (101).
# Usage: make_big_bam.sh OUT.bam PAIRS [SEED [REF [READLEN]]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1; pairs=$2; seed=${3:-4242}; ref=${4:-$here/ref.fa}; bylength=$([ $# -ge 4 ] && echo 1 || echo 0); readlen=${5:-101}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$ref" "$tmp/ref.fa"
(cd "$tmp" && awk -v seed="$seed" -v pairs="$pairs" -v bylength="$bylength" -v readlen="$readlen" -f "$here/simreads.awk" /dev/null)
cat "$tmp/header.sam" "$tmp/body.sam" | samtools sort -@2 -l 6 -o "$out" -
samtools index "$out"
