#!/usr/bin/env bash
# Duplicate marking on the full-size dense set (tests/data/dedup/make_dense.sh: over 500,000
# pairs with chains of optical clusters, two libraries): times LocusCollector then Dedup on 1 and
# 8 threads beside samtools (collate, fixmate -m, sort, markdup) and picard MarkDuplicates, then
# checks that Dedup flags the reads that picard flags, that every metrics column but the
# library-size estimate (picard truncates it, we round) equals picard's per library, and that the
# optical histogram of the report adds up to the optical count.
# Usage: bench/bench_dedup.sh [BUILD_DIR] [MOLECULES]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
molecules=${2:-470000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
TIMEFORMAT=%R
s=$( { time "$root/tests/data/dedup/make_dense.sh" "$work/in.bam" "$molecules" >/dev/null 2>&1; } 2>&1 )
echo "input: $(samtools view -c -f 0x40 -F 0x900 "$work/in.bam") pairs, $(samtools view -c "$work/in.bam") reads, made in ${s}s"
for t in 1 8; do
  s=$( { time ( "$build/driver" -t "$t" -i "$work/in.bam" --algo LocusCollector "$work/score.txt.gz" 2>/dev/null &&
                "$build/driver" -t "$t" -i "$work/in.bam" --algo Dedup --score_info "$work/score.txt.gz" \
                  --metrics "$work/m$t.txt" --optical_dup_histogram "$work/dedup$t.bam" 2>"$work/report$t.txt" ); } 2>&1 )
  echo "driver LocusCollector+Dedup -t $t: ${s}s"
  rm -f "$work/score.txt.gz"*
  s=$( { time ( samtools collate -@ "$t" -O -u "$work/in.bam" | samtools fixmate -@ "$t" -m -u - - |
                samtools sort -@ "$t" -u - 2>/dev/null | samtools markdup -@ "$t" - "$work/sam.bam" 2>/dev/null ); } 2>&1 )
  echo "samtools collate+fixmate+sort+markdup -@$t: ${s}s"
done
cmp -s "$work/m1.txt" "$work/m8.txt" || { echo "FAIL: metrics differ between 1 and 8 threads"; exit 1; }
command -v PicardCommandLine >/dev/null || { echo "picard not installed: no comparison"; exit 0; }
s=$( { time PicardCommandLine MarkDuplicates I="$work/in.bam" O="$work/picard.bam" M="$work/pm.txt" \
         VALIDATION_STRINGENCY=SILENT OPTICAL_DUPLICATE_PIXEL_DISTANCE=100 \
         DUPLICATE_SCORING_STRATEGY=SUM_OF_BASE_QUALITIES >/dev/null 2>&1; } 2>&1 )
echo "picard MarkDuplicates: ${s}s"

status=0
flagged() { samtools view -f 0x400 -F 0x900 "$1" | cut -f1-4 | sort | md5sum; }
if [ "$(flagged "$work/dedup8.bam")" = "$(flagged "$work/picard.bam")" ]; then
  echo "flagged reads: the same $(samtools view -c -f 0x400 -F 0x900 "$work/picard.bam") as picard"
else
  echo "FAIL: flagged reads differ from picard's"; status=1
fi
# Both tables by column name, one line per library and column.
table() { awk -F'\t' '/^LIBRARY\t/ { for (i = 1; i <= NF; i++) c[i] = $i; on = 1; next }
                      on && NF < 2 { exit } on { for (i = 2; i <= NF; i++) print $1, c[i], $i }' "$1" | sort; }
join <(table "$work/m8.txt" | awk '{ print $1 "/" $2, $3 }') <(table "$work/pm.txt" | awk '{ print $1 "/" $2, $3 }') |
  awk -v fail="$work/fail" '{ printf "%-40s %12s %12s\n", $1, $2, $3 }
       $2 != $3 && $1 !~ /ESTIMATED_LIBRARY_SIZE/ { print "FAIL: " $1 > fail }'
[ -e "$work/fail" ] && { cat "$work/fail"; status=1; }
awk '/^library / { lib = $2 } /^optical_dup / { want[lib] = $2 }
     /^optical duplicates histogram:/ { on = 1; next } /^library |^optical dup clusters/ { on = 0 }
     on && NF == 2 { got[lib] += $1 * $2 }
     END { for (l in want) { print "histogram " l, got[l] " of " want[l] " optical pairs"; if (got[l] != want[l]) bad = 1 } exit bad }' \
  "$work/report8.txt" || { echo "FAIL: histogram and count disagree"; status=1; }
exit $status
