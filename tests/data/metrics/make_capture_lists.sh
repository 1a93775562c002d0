#!/usr/bin/env bash
# Writes the capture lists of the hybrid-selection comparisons beside DIR/ref.dict (made by
# make_metrics_bam.sh): targets.interval_list, 150 bases every 500 on chr1 and chr2 plus two
# targets that touch, one that ends at the end of chrM and one in a stretch of chr1 that the
# simulated reads leave uncovered; baits.interval_list, each target widened by 40 bases on both
# sides plus one bait without a target; and targets.bed, the targets as BED.
# Usage: make_capture_lists.sh DIR
set -euo pipefail
cd "$1"
{
  cat ref.dict
  awk 'BEGIN { OFS = "\t"
         for (s = 101; s + 150 < 60000; s += 500) if (s < 36000 || s > 37000) print "chr1", s, s + 149, "+", "t1_" s
         for (s = 301; s + 150 < 40000; s += 500) if (s != 20301) print "chr2", s, s + 149, "+", "t2_" s
         print "chr2", 20301, 20400, "+", "touch_a"
         print "chr2", 20401, 20500, "-", "touch_b"
         print "chrM", 16450, 16569, "+", "end"
         print "chr1", 36545, 36560, "+", "unreached" }' /dev/null
} > targets.interval_list
{
  cat ref.dict
  awk 'BEGIN { OFS = "\t" }
       /^@SQ/ { sub("SN:", "", $2); sub("LN:", "", $3); len[$2] = $3; next }
       /^@/ { next }
       { s = $2 - 40; e = $3 + 40; if (s < 1) s = 1; if (e > len[$1]) e = len[$1]; print $1, s, e, $4, "b_" $5 }' targets.interval_list
  printf 'chrM\t5001\t5120\t+\tlone_bait\n'
} > baits.interval_list
grep -v '^@' targets.interval_list | awk 'BEGIN { OFS = "\t" } { print $1, $2 - 1, $3 }' > targets.bed
