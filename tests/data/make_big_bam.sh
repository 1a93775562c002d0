#!/usr/bin/env bash
# Makes a larger simulated BAM (with .bai) over the bundled reference, for integration tests and
# benchmarks that need more reads than the committed fixture holds.
# Usage: make_big_bam.sh OUT.bam PAIRS [SEED]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1; pairs=$2; seed=${3:-4242}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$here/ref.fa" "$tmp/"
(cd "$tmp" && awk -v seed="$seed" -v pairs="$pairs" -f "$here/simreads.awk" /dev/null)
cat "$tmp/header.sam" "$tmp/body.sam" | samtools sort -@2 -l 6 -o "$out" -
samtools index "$out"
