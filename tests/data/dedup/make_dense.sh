#!/usr/bin/env bash
# Makes the dense duplicate-marking set (coordinate-sorted BAM with .bai) from densesim.awk.
# At full size (470000 molecules, over 500,000 pairs with their duplicates) it is made by the
# benchmark rather than kept in the tree.
# Usage: make_dense.sh OUT.bam [MOLECULES [SEED]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1; pairs=${2:-470000}; seed=${3:-777}
awk -v seed="$seed" -v pairs="$pairs" -f "$here/densesim.awk" /dev/null |
  samtools sort -@2 -m 512M -l 1 -o "$out" -
samtools index "$out"
