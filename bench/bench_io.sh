#!/usr/bin/env bash
# Times the read and write path of the driver beside samtools doing the same job with the same
# thread count, on a simulated BAM of about a million records at whole-genome depth (a random
# 5 Mb reference, pairs spread by contig length), and prints wall time, peak memory and the
# ratio samtools/driver (above 1: the driver is faster). Each figure is the best of RUNS runs.
#   BAM -> BAM   driver ReadWriter -t N               samtools view -b -@N
#   BAM -> CRAM  driver ReadWriter out.cram -t 1, 8   samtools view -C -T ref -@N (also as 3.0)
#   CRAM -> BAM  driver ReadWriter -i in.cram -t 8    samtools view -b -T ref -@8
#   dedup        driver LocusCollector + Dedup -t 8   samtools collate | fixmate -m | sort | markdup, -@8
# Usage: bench/bench_io.sh [BUILD_DIR] [PAIRS] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
pairs=${2:-550000}
runs=${3:-3}
driver=$build/driver
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ref=$work/ref.fa

"$root/tests/data/make_big_ref.sh" "$ref" >/dev/null
"$root/tests/data/make_big_bam.sh" "$work/in.bam" "$pairs" 4242 "$ref" >/dev/null 2>&1
samtools view -C -T "$ref" -@8 -o "$work/in.cram" "$work/in.bam"
samtools index "$work/in.cram"
echo "input: $(samtools view -c "$work/in.bam") records, BAM $(stat -c %s "$work/in.bam") bytes," \
  "CRAM $(stat -c %s "$work/in.cram") bytes; load $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) processors"

# Best wall time and the peak memory of that run, "seconds kilobytes", of a shell command.
best() {
  local cmd=$1 bt="" bm="" i t m
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -o "$work/time.txt" -f "%e %M" bash -c "$cmd" >/dev/null 2>&1
    read -r t m < <(tail -1 "$work/time.txt")
    if [ -z "$bt" ] || awk -v a="$t" -v b="$bt" 'BEGIN { exit !(a < b) }'; then bt=$t; bm=$m; fi
  done
  echo "$bt $bm"
}
row() {  # label, driver command, samtools command
  local d s
  d=$(best "$2"); s=$(best "$3")
  awk -v l="$1" -v d="$d" -v s="$s" 'BEGIN {
    split(d, a, " "); split(s, b, " ")
    printf "%-28s %8.2f %9.1f %8.2f %9.1f %7.2f %7.2f\n", l, a[1], a[2] / 1024, b[1], b[2] / 1024,
      (a[1] > 0 ? b[1] / a[1] : 0), (b[2] > 0 ? a[2] / b[2] : 0) }'
}

printf "%-28s %8s %9s %8s %9s %7s %7s\n" job driver_s driver_MB samt_s samt_MB speed mem_x
for t in 1 8; do
  row "BAM->BAM -t $t" "$driver -t $t -r $ref -i $work/in.bam --algo ReadWriter $work/o.bam" \
    "samtools view -b -@$t -o $work/s.bam $work/in.bam"
done
# The 5 Mb genome makes only five 1 Mb shards; a whole genome makes thousands. Shards of 100 kb
# show the scaling that a genome's shard count gives.
row "BAM->BAM -t 8 100kb-shards" \
  "$driver -t 8 --shard_param 100000 -r $ref -i $work/in.bam --algo ReadWriter $work/o.bam" \
  "samtools view -b -@8 -o $work/s.bam $work/in.bam"
row "BAM->CRAM -t 1" "$driver -t 1 -r $ref -i $work/in.bam --algo ReadWriter $work/o.cram" \
  "samtools view -C -T $ref -o $work/s.cram $work/in.bam"
row "BAM->CRAM 3.0 -t 1" \
  "$driver -t 1 -r $ref -i $work/in.bam --algo ReadWriter --cram_options version=3.0 $work/o3.cram" \
  "samtools view -C -T $ref -o $work/s.cram $work/in.bam"
row "BAM->CRAM 3.0 -t 8" \
  "$driver -t 8 -r $ref -i $work/in.bam --algo ReadWriter --cram_options version=3.0 $work/o3.cram" \
  "samtools view -C -T $ref -@8 -o $work/s.cram $work/in.bam"
row "BAM->CRAM -t 8" "$driver -t 8 -r $ref -i $work/in.bam --algo ReadWriter $work/o.cram" \
  "samtools view -C -T $ref -@8 -o $work/s.cram $work/in.bam"
row "CRAM->BAM -t 8" "$driver -t 8 -r $ref -i $work/in.cram --algo ReadWriter $work/c.bam" \
  "samtools view -b -T $ref -@8 -o $work/sc.bam $work/in.cram"
row "CRAM->BAM -t 8 100kb-shards" \
  "$driver -t 8 --shard_param 100000 -r $ref -i $work/in.cram --algo ReadWriter $work/c.bam" \
  "samtools view -b -T $ref -@8 -o $work/sc.bam $work/in.cram"
row "LocusCollector+Dedup -t 8" \
  "$driver -t 8 -r $ref -i $work/in.bam --algo LocusCollector --fun score_info $work/score.txt.gz &&
   $driver -t 8 -r $ref -i $work/in.bam --algo Dedup --score_info $work/score.txt.gz --metrics $work/m.txt $work/d.bam" \
  "samtools collate -@8 -O -u $work/in.bam | samtools fixmate -@8 -m -u - - |
   samtools sort -@8 -u - | samtools markdup -@8 - $work/sd.bam"
echo "sizes: BAM driver $(stat -c %s "$work/o.bam") samtools $(stat -c %s "$work/s.bam");" \
  "CRAM driver $(stat -c %s "$work/o.cram") samtools $(stat -c %s "$work/s.cram")"
echo "CRAM 3.0: driver $(stat -c %s "$work/o3.cram") bytes"
# Bytes and methods per data series: the driver's default CRAM and its 3.0 CRAM beside samtools'.
python3 "$root/bench/cram_series.py" "$work/o.cram" "$work/s.cram"
python3 "$root/bench/cram_series.py" "$work/o3.cram" "$work/s.cram"
echo "speed = samtools time / driver time; mem_x = driver peak memory / samtools peak memory"
