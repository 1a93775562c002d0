#!/usr/bin/env bash
# Makes a coordinate-sorted BAM (with .bai) of a few reads under a whole-genome dictionary: the
# 24 chromosomes of a human assembly (3.1 Gb), then EXTRA small contigs (unplaced pieces, 2-50
# kb), with READS reads of 100 bases placed uniformly over the whole dictionary, so that long
# stretches, whole shards and almost every small contig hold none. Some reads come in
# overlapping pairs and a few lie at contig ends, to meet the walker's step and shard edges.
# No reference is needed: the bases are all A and the CIGARs plain matches.
# Usage: make_sparse_bam.sh OUT.bam READS [EXTRA [SEED]]
set -euo pipefail
out=$1; reads=$2; extra=${3:-0}; seed=${4:-17}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
awk -v reads="$reads" -v extra="$extra" -v seed="$seed" 'BEGIN {
  srand(seed)
  split("248956422 242193529 198295559 190214555 181538259 170805979 159345973 145138636 " \
        "138394717 133797422 135086622 133275309 114364328 107043718 101991189 90338345 " \
        "83257441 80373285 58617616 64444167 46709983 50818468 156040895 57227415", len, " ")
  n = 0; total = 0
  for (i = 1; i <= 24; ++i) {
    name[++n] = i <= 22 ? "chr" i : (i == 23 ? "chrX" : "chrY"); size[n] = len[i]
  }
  for (i = 1; i <= extra; ++i) { name[++n] = sprintf("chrUn_piece%05d", i); size[n] = 2000 + int(rand() * 48000) }
  print "@HD\tVN:1.6\tSO:unsorted"
  for (i = 1; i <= n; ++i) { print "@SQ\tSN:" name[i] "\tLN:" size[i]; start[i] = total; total += size[i] }
  print "@RG\tID:rg1\tSM:sparse\tLB:lib1\tPL:ILLUMINA"
  seq = ""; qual = ""
  for (i = 0; i < 100; ++i) { seq = seq "A"; qual = qual "I" }
  for (r = 0; r < reads; ++r) {
    g = int(rand() * total)
    lo = 1; hi = n
    while (lo < hi) { mid = int((lo + hi + 1) / 2); if (start[mid] <= g) lo = mid; else hi = mid - 1 }
    c = lo; pos = g - start[c]
    if (r % 50 == 0) pos = 0                       # the first base of a contig
    if (r % 50 == 1) pos = size[c] - 100           # the last read that fits
    if (pos > size[c] - 100) pos = size[c] - 100
    if (pos < 0) pos = 0
    if (r % 4 == 0 && pos + 160 <= size[c]) {
      # An overlapping pair: the mate starts 60 bases on, reverse strand.
      mate = pos + 60
      printf "p%d\t99\t%s\t%d\t60\t100M\t=\t%d\t160\t%s\t%s\tRG:Z:rg1\n", r, name[c], pos + 1, mate + 1, seq, qual
      printf "p%d\t147\t%s\t%d\t60\t100M\t=\t%d\t-160\t%s\t%s\tRG:Z:rg1\n", r, name[c], mate + 1, pos + 1, seq, qual
    } else {
      printf "s%d\t0\t%s\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n", r, name[c], pos + 1, seq, qual
    }
  }
}' > "$tmp/reads.sam"
samtools sort -l 6 -o "$out" "$tmp/reads.sam" 2>/dev/null
samtools index "$out"
