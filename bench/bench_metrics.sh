#!/usr/bin/env bash
# Times the five read-metric tables in one pass on 1 and 8 threads (wall time and peak memory
# from the driver's "overall" line) beside the five picard programs, one after the other, on the
# same simulated BAM; then the six picard-equivalent tables (the five and the capture table) in
# one pass beside the six picard programs, and depth of coverage with its per-locus output on
# 1 and 8 threads beside samtools depth -a and samtools bedcov.
# Usage: bench/bench_metrics.sh [BUILD_DIR] [PAIRS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
pairs=${2:-150000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/tests/data/ref.fa" "$work/ref.fa"
samtools faidx "$work/ref.fa"
samtools dict "$work/ref.fa" > "$work/ref.dict" 2>/dev/null
"$root/tests/data/make_big_bam.sh" "$work/in.bam" "$pairs" >/dev/null 2>&1
"$root/tests/data/metrics/make_capture_lists.sh" "$work"
echo "input: $(samtools view -c "$work/in.bam") reads"
cd "$work"
for t in 1 8; do
  "$build/driver" -t "$t" -r ref.fa -i in.bam --algo AlignmentStat a.txt --algo MeanQualityByCycle m.txt \
    --algo QualDistribution q.txt --algo InsertSizeMetricAlgo i.txt --algo GCBias --summary gs.txt g.txt 2>err.txt
  grep '^overall' err.txt | awk -v t="$t" '{ printf "driver five tables -t %s: %ss wall, %.1f MB peak\n", t, $8, $2 / 1048576 }'
done
hs="--algo HsMetricAlgo --targets_list targets.interval_list --baits_list baits.interval_list"
"$build/driver" -t 8 -r ref.fa -i in.bam --algo AlignmentStat a.txt --algo MeanQualityByCycle m.txt \
  --algo QualDistribution q.txt --algo InsertSizeMetricAlgo i.txt --algo GCBias --summary gs.txt g.txt $hs h.txt 2>err.txt
grep '^overall' err.txt | awk '{ printf "driver six tables -t 8: %ss wall, %.1f MB peak\n", $8, $2 / 1048576 }'
for t in 1 8; do
  "$build/driver" -t "$t" -r ref.fa -i in.bam --algo CoverageMetrics depth 2>err.txt
  grep '^overall' err.txt | awk -v t="$t" '{ printf "driver depth of coverage -t %s: %ss wall, %.1f MB peak\n", t, $8, $2 / 1048576 }'
done
timed() {
  local start; start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }'
}
echo "samtools depth -a: $(timed samtools depth -a in.bam)s"
echo "samtools bedcov, $(wc -l < targets.bed) targets: $(timed samtools bedcov targets.bed in.bam)s"
if command -v PicardCommandLine >/dev/null; then
  # Picard wants R for its charts, which are not timed here.
  mkdir -p bin && printf '#!/bin/sh\nexit 0\n' > bin/Rscript && chmod +x bin/Rscript
  export PATH=$work/bin:$PATH
  in="VALIDATION_STRINGENCY=SILENT R=ref.fa I=in.bam"
  start=$(date +%s.%N)
  PicardCommandLine CollectAlignmentSummaryMetrics $in O=p1.txt >/dev/null 2>&1
  PicardCommandLine MeanQualityByCycle $in O=p2.txt CHART=p2.pdf PF_READS_ONLY=true >/dev/null 2>&1
  PicardCommandLine QualityScoreDistribution $in O=p3.txt CHART=p3.pdf PF_READS_ONLY=true >/dev/null 2>&1
  PicardCommandLine CollectInsertSizeMetrics $in O=p4.txt H=p4.pdf >/dev/null 2>&1
  PicardCommandLine CollectGcBiasMetrics $in O=p5.txt CHART=p5.pdf S=p5s.txt >/dev/null 2>&1
  s=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
  echo "picard five programs in turn: ${s}s"
  start=$(date +%s.%N)
  PicardCommandLine CollectHsMetrics $in O=p6.txt TI=targets.interval_list BI=baits.interval_list >/dev/null 2>&1
  h=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
  echo "picard CollectHsMetrics: ${h}s; six programs in turn: $(awk -v a="$s" -v b="$h" 'BEGIN { printf "%.3f", a + b }')s"
fi
