#!/usr/bin/env bash
# Times region reads of CRAM files of small slices and of many slices a container: a ReadWriter run
# over one 1 kb `--shard` region at the start, the middle and the end of chr1, beside `samtools
# view -c` of the same region and beside another build's driver (the build before a change), each
# on one thread; and the same region read as `--interval`, which writes the reads samtools counts
# (checked) and records no part, so it does not hash every reference contig as a part does. A
# whole-file read of each file is timed the same way. The files are samtools' CRAM 3.0 with its
# .crai:
#   sample.s1.c1     the bundled sample, one read a slice, one slice a container (3,430
#                    containers on chr1)
#   big.sN.cM        PAIRS simulated pairs (750000: 30x) over a 5 Mb reference (make_big_ref.sh,
#                    make_big_bam.sh), N reads a slice for each N of READS (1 100 1000 10000), M
#                    slices a container for each M of SLICES (1 10 100 1000 10000)
# A run of the build before that takes longer than LIMIT seconds is stopped and shown as >LIMIT.
# Every run's records are checked to be the same from both builds. ratio: driver / samtools;
# iratio: the --interval run / samtools.
# Usage: bench/bench_cram_region.sh [BUILD_DIR] [BEFORE_DRIVER] [PAIRS] [LIMIT] [READS] [SLICES]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
before=${2:+$(realpath "$2")}
pairs=${3:-750000}
limit=${4:-60}
reads=${5:-1 100 1000 10000}
slices=${6:-1 10 100 1000 10000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
TIMEFORMAT=%R

"$root/tests/data/make_big_ref.sh" "$work/big.fa" >/dev/null 2>&1
"$root/tests/data/make_big_bam.sh" "$work/big.bam" "$pairs" 4242 "$work/big.fa" >/dev/null 2>&1
cram() {  # cram OUT IN REF N M
  samtools view -C -T "$3" --output-fmt-option version=3.0 --output-fmt-option "seqs_per_slice=$4" \
    --output-fmt-option "slices_per_container=$5" -o "$1" "$2"
  samtools index "$1"
}
files=sample.s1.c1
cram "$work/sample.s1.c1.cram" "$root/tests/data/sample.bam" "$root/tests/data/ref.fa" 1 1
for n in $reads; do
  for m in $slices; do
    cram "$work/big.s$n.c$m.cram" "$work/big.bam" "$work/big.fa" "$n" "$m"
    files="$files big.s$n.c$m"
  done
done

# seconds DRIVER OUT REF IN [REGION] [KIND]: the run's wall seconds over REGION as --KIND (shard
# unless given), or >LIMIT.
seconds() {
  local driver=$1 out=$2 ref=$3 in=$4 shard=${5:-} kind=${6:-shard}
  rm -rf "$out" && mkdir -p "$out"
  local t
  if t=$( { time (cd "$out" && timeout "$limit" "$driver" -t 1 -r "$ref" -i "$in" ${shard:+--$kind "$shard"} \
             --algo ReadWriter o.bam >/dev/null 2>&1); } 2>&1 ); then
    echo "$t"
  else
    echo ">$limit"
  fi
}

printf "%-18s %11s %-20s %10s %10s %10s %8s %10s %8s\n" file containers region samtools_s before_s driver_s ratio interval_s iratio
for f in $files; do
  in=$work/$f.cram
  ref=$work/big.fa
  [[ "$f" = sample.* ]] && ref=$root/tests/data/ref.fa
  containers=$(gzip -dc "$in.crai" | cut -f 4 | sort -u | wc -l)
  len=$(awk '$1 == "chr1" { print $2 }' "$ref.fai")
  for at in 1 $((len / 2)) $((len - 999)) whole; do
    region=""
    [ "$at" != whole ] && region="chr1:$at-$((at + 999))"
    s=$( { time samtools view -c -T "$ref" "$in" $region >/dev/null; } 2>&1 )
    a=$(seconds "$build/driver" "$work/after" "$ref" "$in" "$region")
    b=-
    if [ -n "$before" ]; then
      b=$(seconds "$before" "$work/before" "$ref" "$in" "$region")
      if [[ "$b" != ">"* ]] && [ "$(samtools view "$work/after/o.bam" | md5sum)" != "$(samtools view "$work/before/o.bam" | md5sum)" ]; then
        echo "outputs differ: $f ${region:-whole}" >&2
        exit 1
      fi
    fi
    ratio=$(awk -v a="$a" -v s="$s" 'BEGIN { if (s > 0) printf "%.1f", a / s; else print "-" }')
    i=- iratio=-
    if [ -n "$region" ]; then
      i=$(seconds "$build/driver" "$work/after" "$ref" "$in" "$region" interval)
      if [[ "$i" != ">"* ]] && [ "$(samtools view -c "$work/after/o.bam")" != "$(samtools view -c -T "$ref" "$in" $region)" ]; then
        echo "the --interval run's records are not samtools': $f $region" >&2
        exit 1
      fi
      iratio=$(awk -v a="$i" -v s="$s" 'BEGIN { if (s > 0) printf "%.1f", a / s; else print "-" }')
    fi
    printf "%-18s %11s %-20s %10s %10s %10s %8s %10s %8s\n" "$f" "$containers" "${region:-whole}" "$s" "$b" "$a" "$ratio" "$i" "$iratio"
  done
done
