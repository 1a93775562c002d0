#!/usr/bin/env bash
# Costs that should follow the work rather than the genome or the thread count.
# 1. Beside samtools doing the same copy: a few hundred reads under a whole-genome dictionary
#    (the 24 chromosomes of a human assembly, 3.1 Gb), and the same reads under that dictionary
#    plus 30,000 small contigs, copied by ReadWriter at THREADS threads and by `samtools view -b`
#    (and `samtools index`) at as many. Prints wall time, user and system CPU and peak memory of
#    each side, and the driver's wall and system time as a multiple of samtools', all from the
#    same run; each figure is the best of RUNS runs (wall time decides).
# 2. GVCFtyper on a 1 Mb interval of a 2.5 Mb contig with GVCFS simulated gVCFs (the test
#    caller of driver_testalgos over tables of tests/data/gvcftyper/make_tables.py) at -t 4:
#    wall time, CPU time and the cores busy on average (CPU / wall), beside the whole contig.
# 3. With WHOLE=1: the read-based algorithms other than the copy on the sparse input of 1 and a
#    3.1 Gb reference of that dictionary (all 'A', written to the temporary directory: 3.2 GB of
#    disk), each at THREADS threads, beside ReadWriter on the same input: wall time, CPU time
#    and peak memory. Output for a stretch without reads is fixed for these, so their time
#    should stay near the copy's.
# Usage: bench/bench_fixedcost.sh [BUILD_DIR] [RUNS] [READS] [THREADS] [GVCFS] [WHOLE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-3}
reads=${3:-300}
threads=${4:-3}
gvcfs=${5:-64}
whole=${6:-0}
driver=$build/driver
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$root/tests/data/make_sparse_bam.sh" "$work/sparse.bam" "$reads" 0
"$root/tests/data/make_sparse_bam.sh" "$work/many.bam" "$reads" 30000

# One timed run of a shell command: "wall user system kilobytes".
timed() {
  /usr/bin/time -o "$work/time.txt" -f "%e %U %S %M" bash -c "$1" >/dev/null 2>&1
  tail -1 "$work/time.txt"
}
# The best of RUNS runs by wall time.
best() {
  local cmd=$1 i t b=""
  for ((i = 0; i < runs; i++)); do
    t=$(timed "$cmd")
    if [ -z "$b" ] || awk -v a="${t%% *}" -v b="${b%% *}" 'BEGIN { exit !(a < b) }'; then b=$t; fi
  done
  echo "$b"
}
row() {
  local label=$1 d s
  d=$(best "$2"); s=$(best "$3")
  awk -v l="$label" -v d="$d" -v s="$s" 'BEGIN {
    split(d, a, " "); split(s, b, " ")
    printf "%-22s %7.2f %7.2f %7.2f %8.1f   %7.2f %7.2f %7.2f %8.1f   %7.1f %7.1f\n", l,
      a[1], a[2], a[3], a[4] / 1024, b[1], b[2], b[3], b[4] / 1024,
      (b[1] > 0 ? a[1] / b[1] : 0), (b[3] > 0 ? a[3] / b[3] : 0) }'
}

echo "$(samtools view -c "$work/sparse.bam") records; load $(cut -d' ' -f1-3 /proc/loadavg);" \
  "$(nproc) processors; -t $threads; best of $runs"
printf "%-22s %7s %7s %7s %8s   %7s %7s %7s %8s   %7s %7s\n" job drv_s drv_usr drv_sys drv_MB \
  samt_s samt_usr samt_sys samt_MB wall_x sys_x
for input in sparse many; do
  label=$([ $input = sparse ] && echo "3.1 Gb dictionary" || echo "+ 30,000 contigs")
  row "$label" "$driver -t $threads -i $work/$input.bam --algo ReadWriter $work/o.bam" \
    "samtools view -b -@$threads -o $work/s.bam $work/$input.bam && samtools index $work/s.bam"
done

# Joint genotyping of a short interval.
awk 'BEGIN { srand(11); split("ACGT", b, ""); print ">chr1"
  for (i = 0; i < 2500000; i += 60) { s = ""; for (j = 0; j < 60; j++) s = s b[int(rand() * 4) + 1]; print s } }' \
  > "$work/ref.fa"
samtools faidx "$work/ref.fa"
python3 "$root/tests/data/gvcftyper/make_tables.py" "$work/ref.fa" "$work" "$gvcfs" >/dev/null
inputs=""
for ((s = 0; s < gvcfs; s++)); do
  "$build/tests/driver_testalgos" -t 4 -r "$work/ref.fa" --algo TestCaller --table "$work/S$s.txt" --sample "S$s" \
    --emit_mode gvcf "$work/S$s.g.vcf.gz" 2>/dev/null
  inputs="$inputs $work/S$s.g.vcf.gz"
done
echo
echo "GVCFtyper, $gvcfs gVCFs of a 2.5 Mb contig, -t 4"
printf "%-22s %7s %7s %7s %8s %7s\n" job wall_s usr_s sys_s MB cores
for interval in chr1:1-1000000 chr1; do
  t=$(best "$driver -t 4 -r $work/ref.fa --interval $interval --algo GVCFtyper $work/j.vcf.gz $inputs")
  awk -v l="$interval" -v t="$t" 'BEGIN { split(t, a, " ")
    printf "%-22s %7.2f %7.2f %7.2f %8.1f %7.2f\n", l, a[1], a[2], a[3], a[4] / 1024,
      (a[1] > 0 ? (a[2] + a[3]) / a[1] : 0) }'
done

[ "$whole" = 1 ] || exit 0
# A reference of the sparse input's dictionary, every base 'A' like the reads.
samtools view -H "$work/sparse.bam" | python3 "$root/bench/flat_ref.py" "$work/whole.fa"
samtools faidx "$work/whole.fa"
echo
echo "Read-based algorithms on the sparse input with a 3.1 Gb reference, -t $threads"
printf "%-34s %7s %7s %7s %8s\n" job wall_s usr_s sys_s MB
for job in "ReadWriter o.bam" "AlignmentStat as.txt" "InsertSizeMetricAlgo is.txt" "MeanQualityByCycle mq.txt" \
  "QualDistribution qd.txt" "Genotyper ug.vcf" "Haplotyper hc.vcf" "Haplotyper --emit_mode gvcf hc.g.vcf" \
  "Realigner re.bam" "RNASplitReadsAtJunction rn.bam"; do
  set -- $job
  last=${!#}
  t=$(best "$driver -t $threads -r $work/whole.fa -i $work/sparse.bam --algo ${job% *} $work/$last")
  awk -v l="$job" -v t="$t" 'BEGIN { split(t, a, " ")
    printf "%-34s %7.2f %7.2f %7.2f %8.1f\n", l, a[1], a[2], a[3], a[4] / 1024 }'
done
