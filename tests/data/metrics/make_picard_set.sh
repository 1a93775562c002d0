#!/usr/bin/env bash
# Makes, once per build tree, the metric comparison set: the simulated BAM and capture lists, a
# copy whose quality-2 bases have quality 3 (picard leaves quality-2 bases out of its target
# depths whatever its minimum base quality, and the simulation gives that quality to its
# no-calls only), and the tables of the seven picard programs the tests compare with.
# Usage: make_picard_set.sh OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
tmp="$out.tmp"
rm -rf "$tmp" && mkdir -p "$tmp"
"$here/make_metrics_bam.sh" "$tmp" 3000
"$here/make_capture_lists.sh" "$tmp"
cd "$tmp"
samtools view -h sim.bam | awk 'BEGIN { OFS = "\t" } !/^@/ { gsub(/#/, "$", $11) } { print }' |
  samtools view -b -o q3.bam - && samtools index q3.bam
# Picard insists on R for its charts, which the comparisons do not need.
mkdir -p bin && printf '#!/bin/sh\nexit 0\n' > bin/Rscript && chmod +x bin/Rscript
export PATH="$tmp/bin:$PATH"
in="VALIDATION_STRINGENCY=SILENT R=ref.fa I=sim.bam"
hs="VALIDATION_STRINGENCY=SILENT R=ref.fa I=q3.bam TI=targets.interval_list BI=baits.interval_list COVERAGE_CAP=200"
PicardCommandLine CollectAlignmentSummaryMetrics $in O=p_aln.txt >p1.log 2>&1 &
PicardCommandLine MeanQualityByCycle $in O=p_mq.txt CHART=p_mq.pdf PF_READS_ONLY=true >p2.log 2>&1 &
PicardCommandLine QualityScoreDistribution $in O=p_qd.txt CHART=p_qd.pdf PF_READS_ONLY=true >p3.log 2>&1 &
PicardCommandLine CollectInsertSizeMetrics $in O=p_is.txt H=p_is.pdf >p4.log 2>&1 &
PicardCommandLine CollectGcBiasMetrics $in O=p_gc.txt CHART=p_gc.pdf S=p_gcs.txt >p5.log 2>&1 &
PicardCommandLine CollectHsMetrics $hs O=p_hs.txt MINIMUM_MAPPING_QUALITY=1 MINIMUM_BASE_QUALITY=0 \
  CLIP_OVERLAPPING_READS=false >p6.log 2>&1 &
PicardCommandLine CollectHsMetrics $hs O=p_hsq.txt >p7.log 2>&1 &
for job in $(jobs -p); do wait "$job"; done
rm -rf "$out" && mv "$tmp" "$out"
touch "$out/done"
