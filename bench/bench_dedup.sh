#!/usr/bin/env bash
# Times duplicate marking (LocusCollector then Dedup) on 1 and 8 threads beside samtools
# (collate, fixmate -m, sort, markdup) and picard MarkDuplicates on the same simulated BAM.
# Usage: bench/bench_dedup.sh [BUILD_DIR] [PAIRS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
pairs=${2:-150000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ref=$root/tests/data/ref.fa
"$root/tests/data/make_big_bam.sh" "$work/in.bam" "$pairs" >/dev/null 2>&1
echo "input: $(samtools view -c "$work/in.bam") reads"
TIMEFORMAT=%R
for t in 1 8; do
  s=$( { time ( "$build/driver" -t "$t" -r "$ref" -i "$work/in.bam" --shard_param 10000/1000 \
                  --algo LocusCollector --fun score_info "$work/score.txt.gz" 2>/dev/null &&
                "$build/driver" -t "$t" -r "$ref" -i "$work/in.bam" --shard_param 10000/1000 \
                  --algo Dedup --score_info "$work/score.txt.gz" --metrics "$work/m.txt" "$work/dedup.bam" 2>/dev/null ); } 2>&1 )
  echo "driver LocusCollector+Dedup -t $t: ${s}s"
  s=$( { time ( samtools collate -@ "$t" -O -u "$work/in.bam" | samtools fixmate -@ "$t" -m -u - - |
                samtools sort -@ "$t" -u - | samtools markdup -@ "$t" - "$work/sam.bam" 2>/dev/null ); } 2>&1 )
  echo "samtools collate+fixmate+sort+markdup -@$t: ${s}s"
done
if command -v PicardCommandLine >/dev/null; then
  s=$( { time PicardCommandLine MarkDuplicates I="$work/in.bam" O="$work/picard.bam" M="$work/pm.txt" \
           VALIDATION_STRINGENCY=SILENT >/dev/null 2>&1; } 2>&1 )
  echo "picard MarkDuplicates: ${s}s"
fi
