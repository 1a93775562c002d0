#!/usr/bin/env bash
# Makes the duplicate-marking test BAM (coordinate-sorted, with .bai) from dupsim.awk.
# Usage: make.sh OUT.bam [PAIRS [FRAGS [SEED]]]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1; pairs=${2:-1500}; frags=${3:-200}; seed=${4:-1234}
awk -v seed="$seed" -v pairs="$pairs" -v frags="$frags" -f "$here/dupsim.awk" /dev/null |
  samtools sort -l 6 -o "$out" -
samtools index "$out"
