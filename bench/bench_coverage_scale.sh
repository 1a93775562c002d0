#!/usr/bin/env bash
# What depth of coverage and GC bias cost as the dictionary grows while the reads stay put: the
# same READS reads of 100 bases on chr1:1-3,000,000 and chr2:1-2,000,000, under a 5 Mb
# dictionary (chr1 and chr2 cut to those lengths), under the 24 chromosomes of a human assembly
# (3.1 Gb) and under those plus the 30,000 small contigs of tests/data/make_sparse_bam.sh. The
# references are all 'A' like the reads; the 3.1 Gb one with the small contigs takes about 4 GB
# of disk in a temporary directory, removed on exit. Prints one line per figure: CPU seconds
# (user + system) of CoverageMetrics --omit_base_output and of GCBias at THREADS threads under
# each dictionary, the CPU milliseconds that each small contig adds, and the CPU time of reading
# the large reference once (its raw bytes, and its bases through samtools faidx), the floor of
# any pass over it. Each figure is the best of RUNS runs.
# Usage: bench/bench_coverage_scale.sh [BUILD_DIR] [RUNS] [READS] [THREADS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-1}
reads=${3:-2000}
threads=${4:-3}
driver=$build/driver
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The dictionaries: the human one with the small contigs from the sparse BAM script's header.
"$root/tests/data/make_sparse_bam.sh" "$work/dict.bam" 0 30000 >/dev/null
samtools view -H "$work/dict.bam" | grep '^@SQ' > "$work/many.sq"
grep -v 'SN:chrUn_piece' "$work/many.sq" > "$work/whole.sq"
printf '@SQ\tSN:chr1\tLN:3000000\n@SQ\tSN:chr2\tLN:2000000\n' > "$work/small.sq"

# The reads, on the first 3 Mb of chr1 and 2 Mb of chr2; every fourth an overlapping pair.
awk -v reads="$reads" 'BEGIN {
  srand(23)
  seq = ""; qual = ""
  for (i = 0; i < 100; ++i) { seq = seq "A"; qual = qual "I" }
  for (r = 0; r < reads; ++r) {
    c = r % 5 < 3 ? "chr1" : "chr2"; size = c == "chr1" ? 3000000 : 2000000
    pos = int(rand() * (size - 160))
    if (r % 4 == 0) {
      printf "p%d\t99\t%s\t%d\t60\t100M\t=\t%d\t160\t%s\t%s\tRG:Z:rg1\n", r, c, pos + 1, pos + 61, seq, qual
      printf "p%d\t147\t%s\t%d\t60\t100M\t=\t%d\t-160\t%s\t%s\tRG:Z:rg1\n", r, c, pos + 61, pos + 1, seq, qual
    } else {
      printf "s%d\t0\t%s\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n", r, c, pos + 1, seq, qual
    }
  }
}' > "$work/reads.sam"

for d in small whole many; do
  (printf '@HD\tVN:1.6\tSO:unsorted\n'; cat "$work/$d.sq"; printf '@RG\tID:rg1\tSM:sparse\tLB:lib1\tPL:ILLUMINA\n'
   cat "$work/reads.sam") | samtools sort -o "$work/$d.bam" - 2>/dev/null
  samtools index "$work/$d.bam"
done

# All-'A' references of a dictionary's @SQ lines, 60 bases a line.
make_ref() {
  python3 "$root/bench/flat_ref.py" "$1" < "$2"
  samtools faidx "$1"
}
make_ref "$work/small.fa" "$work/small.sq"
# The whole dictionary is a prefix of the one with the small contigs: one reference serves both.
make_ref "$work/many.fa" "$work/many.sq"

# CPU seconds (user + system) of one command, the best of RUNS runs.
cpu() {
  local i t b=""
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -o "$work/time.txt" -f "%U %S" bash -c "$1" >/dev/null 2>&1
    t=$(tail -1 "$work/time.txt" | awk '{ printf "%.2f", $1 + $2 }')
    if [ -z "$b" ] || awk -v a="$t" -v b="$b" 'BEGIN { exit !(a < b) }'; then b=$t; fi
  done
  echo "$b"
}

declare -A figure
for d in small whole many; do
  ref=$work/many.fa
  [ $d = small ] && ref=$work/small.fa
  figure[cm_$d]=$(cpu "$driver -t $threads -r $ref -i $work/$d.bam --algo CoverageMetrics --omit_base_output $work/cm")
  figure[gc_$d]=$(cpu "$driver -t $threads -r $ref -i $work/$d.bam --algo GCBias --summary $work/gs.txt $work/g.txt")
done
# The 3.1 Gb part of the reference: the bytes before the first small contig's name line.
bytes=$(awk '$1 == "chrUn_piece00001" { printf "%.0f", $3 - length($1) - 2 }' "$work/many.fa.fai")
read_s=$(cpu "dd if=$work/many.fa of=/dev/null bs=1M count=$bytes iflag=count_bytes status=none")
all_s=$(cpu "cat $work/many.fa > /dev/null")
faidx_s=$(cpu "samtools faidx $work/many.fa $(cut -f2 "$work/whole.sq" | cut -d: -f2 | tr '\n' ' ') > /dev/null")

label() {
  case $1 in
    small) echo "5 Mb dictionary" ;;
    whole) echo "3.1 Gb dictionary" ;;
    many) echo "3.1 Gb + 30,000 contigs" ;;
  esac
}
echo "# $reads reads on 5 Mb, -t $threads, best of $runs; load $(cut -d' ' -f1-3 /proc/loadavg)"
for d in small whole many; do
  printf "CoverageMetrics --omit_base_output, %s: %s s CPU\n" "$(label $d)" "${figure[cm_$d]}"
done
awk -v a="${figure[cm_many]}" -v b="${figure[cm_whole]}" \
  'BEGIN { printf "CoverageMetrics --omit_base_output, per small contig: %.3f ms CPU\n", (a - b) * 1000 / 30000 }'
for d in small whole many; do
  printf "GCBias, %s: %s s CPU\n" "$(label $d)" "${figure[gc_$d]}"
done
awk -v a="${figure[gc_many]}" -v b="${figure[gc_whole]}" \
  'BEGIN { printf "GCBias, per small contig (reference included): %.3f ms CPU\n", (a - b) * 1000 / 30000 }'
printf "Reading the 3.1 Gb reference once (dd): %s s CPU\n" "$read_s"
printf "Reading the 3.1 Gb + 30,000 contigs reference once (cat): %s s CPU\n" "$all_s"
printf "Reading the 3.1 Gb reference once (samtools faidx of its 24 chromosomes): %s s CPU\n" "$faidx_s"
