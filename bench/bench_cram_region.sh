#!/usr/bin/env bash
# Times region reads of CRAM files of small slices and of many slices a container: a ReadWriter run
# over one 1 kb `--interval` region at the start, the middle and the end of chr1, beside `samtools
# view -c` of the same region and beside another build's driver (the build before a change), each
# on one thread and best of 3; and the same region read as a `--shard` part, which also records
# the part for its join: the digest of every reference contig, the run's inputs and options. A
# whole-file read of each file is timed the same way. The files are samtools' CRAM 3.0 with its
# .crai:
#   sample.s1.c1     the bundled sample, one read a slice, one slice a container (3,430
#                    containers on chr1)
#   big.sN.cM        PAIRS simulated pairs (750000: 30x) over a 5 Mb reference (make_big_ref.sh,
#                    make_big_bam.sh), N reads a slice for each N of READS (1 100 1000 10000), M
#                    slices a container for each M of SLICES (1 10 100 1000 10000)
# A run of the build before that takes longer than LIMIT seconds is stopped and shown as >LIMIT.
# Every run's records are checked to be the same from both builds, and an --interval run's as many
# as samtools counts. ratio: driver / samtools; sratio: the --shard run / samtools.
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

# seconds DRIVER OUT REF IN [REGION] [KIND]: the best of 3 runs' wall seconds over REGION as
# --KIND (interval unless given), or >LIMIT.
seconds() {
  local driver=$1 out=$2 ref=$3 in=$4 region=${5:-} kind=${6:-interval}
  local t best=
  for _ in 1 2 3; do
    rm -rf "$out" && mkdir -p "$out"
    if ! t=$( { time (cd "$out" && timeout "$limit" "$driver" -t 1 -r "$ref" -i "$in" ${region:+--$kind "$region"} \
               --algo ReadWriter o.bam >/dev/null 2>&1); } 2>&1 ); then
      echo ">$limit"
      return
    fi
    best=$(awk -v a="$t" -v b="${best:-$t}" 'BEGIN { print (a < b) ? a : b }')
  done
  echo "$best"
}
# best3 COMMAND...: the best of 3 runs' wall seconds, each started as `seconds` starts the driver
# (a subshell and `timeout`): on a machine where starting a process costs milliseconds, a bare
# samtools against a wrapped driver would charge the wrapper to the driver.
best3() {
  local t best=
  for _ in 1 2 3; do
    t=$( { time (cd "$work" && timeout "$limit" "$@" >/dev/null); } 2>&1 )
    best=$(awk -v a="$t" -v b="${best:-$t}" 'BEGIN { print (a < b) ? a : b }')
  done
  echo "$best"
}
ratio() { awk -v a="$1" -v s="$2" 'BEGIN { if (a ~ /^>/ || s <= 0) print "-"; else printf "%.1f", a / s }'; }

printf "%-18s %11s %-20s %10s %10s %10s %6s %10s %6s\n" file containers region samtools_s before_s driver_s ratio shard_s sratio
for f in $files; do
  in=$work/$f.cram
  ref=$work/big.fa
  [[ "$f" = sample.* ]] && ref=$root/tests/data/ref.fa
  containers=$(gzip -dc "$in.crai" | cut -f 4 | sort -u | wc -l)
  len=$(awk '$1 == "chr1" { print $2 }' "$ref.fai")
  for at in 1 $((len / 2)) $((len - 999)) whole; do
    region=""
    [ "$at" != whole ] && region="chr1:$at-$((at + 999))"
    s=$(best3 samtools view -c -T "$ref" "$in" $region)
    a=$(seconds "$build/driver" "$work/after" "$ref" "$in" "$region")
    if [[ "$a" != ">"* ]] && [ "$(samtools view -c "$work/after/o.bam")" != "$(samtools view -c -T "$ref" "$in" $region)" ]; then
      echo "the run's records are not samtools': $f ${region:-whole}" >&2
      exit 1
    fi
    b=-
    if [ -n "$before" ]; then
      b=$(seconds "$before" "$work/before" "$ref" "$in" "$region")
      if [[ "$b" != ">"* ]] && [ "$(samtools view "$work/after/o.bam" | md5sum)" != "$(samtools view "$work/before/o.bam" | md5sum)" ]; then
        echo "outputs differ: $f ${region:-whole}" >&2
        exit 1
      fi
    fi
    h=-
    if [ -n "$region" ]; then
      # A shard holds the reads that start in it, not those that reach into it from before.
      h=$(seconds "$build/driver" "$work/after" "$ref" "$in" "$region" shard)
    fi
    printf "%-18s %11s %-20s %10s %10s %10s %6s %10s %6s\n" "$f" "$containers" "${region:-whole}" "$s" "$b" "$a" \
      "$(ratio "$a" "$s")" "$h" "$(ratio "$h" "$s")"
  done
done
