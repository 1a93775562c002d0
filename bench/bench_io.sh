#!/usr/bin/env bash
# Times the read and write path of the driver beside samtools doing the same job with the same
# thread count, on simulated BAMs of about a million records at whole-genome depth (a random
# 5 Mb reference, pairs spread by contig length), one BAM per read length, and prints wall time,
# peak memory and, for CRAM output, the file sizes, each beside samtools' with their ratios.
# Driver and samtools runs alternate; each figure is the best of RUNS runs (the peak memory is
# that of the best run).
#   BAM -> BAM   driver ReadWriter -t N               samtools view -b -@N
#   BAM -> CRAM  driver ReadWriter out.cram -t 1, 8   samtools view -C -T ref -@N (also as 3.0)
#   CRAM -> BAM  driver ReadWriter -i in.cram -t 8    samtools view -b -T ref -@8
#   dedup        driver LocusCollector + Dedup -t 8   samtools collate | fixmate -m | sort | markdup, -@8
# The first read length gets every row, the others the BAM -> CRAM rows and the per-series
# tables; CRAM_ONLY=1 keeps only the CRAM rows for every length.
# Usage: bench/bench_io.sh [BUILD_DIR] [PAIRS] [RUNS] [READ_LENGTHS]
#   READ_LENGTHS: comma-separated lengths of both mates (default 150,100); PAIRS default 550000
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
pairs=${2:-550000}
runs=${3:-3}
lengths=${4:-150,100}
cram_only=${CRAM_ONLY:-0}
driver=$build/driver
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ref=$work/ref.fa

"$root/tests/data/make_big_ref.sh" "$ref" >/dev/null

# One timed run of a shell command: "seconds kilobytes".
timed() {
  /usr/bin/time -o "$work/time.txt" -f "%e %M" bash -c "$1" >/dev/null 2>&1
  tail -1 "$work/time.txt"
}
# Runs the driver command and the samtools command in turn RUNS times and prints one line:
# label, then each side's best time and that run's peak memory, speed (samtools time / driver
# time), memory ratio, and for output files given as $4 and $5 their sizes and size ratio.
row() {
  local label=$1 dcmd=$2 scmd=$3 dout=${4:-} sout=${5:-} i d s bd="" bs=""
  for ((i = 0; i < runs; i++)); do
    d=$(timed "$dcmd"); s=$(timed "$scmd")
    if [ -z "$bd" ] || awk -v a="${d% *}" -v b="${bd% *}" 'BEGIN { exit !(a < b) }'; then bd=$d; fi
    if [ -z "$bs" ] || awk -v a="${s% *}" -v b="${bs% *}" 'BEGIN { exit !(a < b) }'; then bs=$s; fi
  done
  local ds=0 ss=0
  if [ -n "$dout" ]; then ds=$(stat -c %s "$dout"); ss=$(stat -c %s "$sout"); fi
  awk -v l="$label" -v d="$bd" -v s="$bs" -v ds="$ds" -v ss="$ss" 'BEGIN {
    split(d, a, " "); split(s, b, " ")
    printf "%-30s %8.2f %9.1f %8.2f %9.1f %7.2f %7.2f", l, a[1], a[2] / 1024, b[1], b[2] / 1024,
      (a[1] > 0 ? b[1] / a[1] : 0), (b[2] > 0 ? a[2] / b[2] : 0)
    if (ss > 0) printf " %11.2f %11.2f %+7.2f%%", ds / 1e6, ss / 1e6, (ds / ss - 1) * 100
    printf "\n" }'
}
header() {
  printf "%-30s %8s %9s %8s %9s %7s %7s %11s %11s %8s\n" job driver_s driver_MB samt_s samt_MB \
    speed mem_x driver_MB samt_MB size
}

first=1
IFS=, read -r -a lens <<< "$lengths"
for len in "${lens[@]}"; do
  in=$work/in$len.bam
  "$root/tests/data/make_big_bam.sh" "$in" "$pairs" 4242 "$ref" "$len" >/dev/null 2>&1
  echo
  echo "== 2x$len: $(samtools view -c "$in") records, BAM $(stat -c %s "$in") bytes;" \
    "load $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) processors"
  header
  full=$([ "$first" = 1 ] && [ "$cram_only" != 1 ] && echo 1 || echo 0)
  if [ "$full" = 1 ]; then
    for t in 1 8; do
      row "BAM->BAM -t $t" "$driver -t $t -r $ref -i $in --algo ReadWriter $work/o.bam" \
        "samtools view -b -@$t -o $work/s.bam $in"
    done
    # The 5 Mb genome makes only five 1 Mb shards; a whole genome makes thousands. Shards of
    # 100 kb show the scaling that a genome's shard count gives.
    row "BAM->BAM -t 8 100kb-shards" \
      "$driver -t 8 --shard_param 100000 -r $ref -i $in --algo ReadWriter $work/o.bam" \
      "samtools view -b -@8 -o $work/s.bam $in"
  fi
  # Each program at its default version (the driver's 2.1, samtools' 3.0), then both at 3.0.
  # One driver thread faces samtools without worker threads.
  for t in 1 8; do
    st=$([ "$t" = 1 ] && echo 0 || echo "$t")
    row "BAM->CRAM -t $t" "$driver -t $t -r $ref -i $in --algo ReadWriter $work/o.cram" \
      "samtools view -C -T $ref -@$st -o $work/s.cram $in" "$work/o.cram" "$work/s.cram"
    row "BAM->CRAM 3.0 -t $t" \
      "$driver -t $t -r $ref -i $in --algo ReadWriter --cram_options version=3.0 $work/o3.cram" \
      "samtools view -C -T $ref -@$st -o $work/s.cram $in" "$work/o3.cram" "$work/s.cram"
  done
  if [ "$full" = 1 ]; then
    samtools view -C -T "$ref" -@8 -o "$work/in.cram" "$in"
    samtools index "$work/in.cram"
    row "CRAM->BAM -t 8" "$driver -t 8 -r $ref -i $work/in.cram --algo ReadWriter $work/c.bam" \
      "samtools view -b -T $ref -@8 -o $work/sc.bam $work/in.cram"
    row "CRAM->BAM -t 8 100kb-shards" \
      "$driver -t 8 --shard_param 100000 -r $ref -i $work/in.cram --algo ReadWriter $work/c.bam" \
      "samtools view -b -T $ref -@8 -o $work/sc.bam $work/in.cram"
    row "LocusCollector+Dedup -t 8" \
      "$driver -t 8 -r $ref -i $in --algo LocusCollector --fun score_info $work/score.txt.gz &&
       $driver -t 8 -r $ref -i $in --algo Dedup --score_info $work/score.txt.gz --metrics $work/m.txt $work/d.bam" \
      "samtools collate -@8 -O -u $in | samtools fixmate -@8 -m -u - - |
       samtools sort -@8 -u - | samtools markdup -@8 - $work/sd.bam"
    echo "BAM sizes: driver $(stat -c %s "$work/o.bam") samtools $(stat -c %s "$work/s.bam")"
  fi
  # Bytes and methods per data series: the driver's default CRAM and its 3.0 CRAM beside
  # samtools' (the last one written, at 8 threads: its layout does not depend on them).
  python3 "$root/bench/cram_series.py" "$work/o.cram" "$work/s.cram"
  python3 "$root/bench/cram_series.py" "$work/o3.cram" "$work/s.cram"
  rm -f "$in" "$in.bai"
  first=0
done
echo
echo "speed = samtools time / driver time (above 1: the driver is faster); mem_x = driver peak" \
  "memory / samtools'; size = driver CRAM bytes against samtools'"
