#!/usr/bin/env bash
# Checks that the mate fields of every record of a BAM point at its mate's record, as samtools
# fixmate sets them from the two records: POS of an unmapped read placed beside its mate, the
# mate bits 0x8 and 0x20, RNEXT, PNEXT, TLEN and MC (an MC of "*" counts as none). Of the pairs
# that make_far_mates.sh gave template length 0, one of whose reads carries ZF:Z:tlen0 (mates
# 8 kb or more apart) keeps 0 on both reads; one with ZF:Z:reach, 0 on both or fixmate's.
# Prints a line for each of the first 20 violations and, last, "violations=V records=N".
# Usage: check_mates.sh IN.bam
set -euo pipefail
in=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fields='{ mc = "-"; zero = 0
  for (i = 12; i <= NF; i++) { if ($i ~ /^MC:Z:/ && $i != "MC:Z:*") mc = substr($i, 6); if ($i == "ZF:Z:tlen0") zero = 1; if ($i == "ZF:Z:reach") zero = 2 }
  print $1 "\t" int($2 / 8) % 2 "" int($2 / 32) % 2 "\t" $4 "\t" $7 "\t" $8 "\t" $9 "\t" mc "\t" zero }'
samtools sort -n -O BAM "$in" 2>/dev/null > "$tmp/byname.bam"
samtools view "$tmp/byname.bam" | awk -F'\t' "$fields" > "$tmp/records"
samtools fixmate -p "$tmp/byname.bam" - | samtools view - | awk -F'\t' "$fields" > "$tmp/fixed"
paste "$tmp/records" "$tmp/fixed" | awk -F'\t' '
  { n++; line[n] = $0; if ($8) zero[$1] = $8; if ($6 != 0) given[$1] = 1 }
  END {
    for (i = 1; i <= n; i++) {
      split(line[i], f, "\t")
      # A ZF:Z:reach pair whose template lengths were set must have them as fixmate sets them.
      if ((f[1] in zero) && zero[f[1]] == 2 && (f[1] in given)) delete zero[f[1]]
      what = ""
      if (f[2] != f[10]) what = what " mate-flags " f[2] "/" f[10]
      if (f[3] != f[11]) what = what " POS " f[3] "/" f[11]
      if (f[4] != f[12] || f[5] != f[13]) what = what " RNEXT:PNEXT " f[4] ":" f[5] "/" f[12] ":" f[13]
      want = (f[1] in zero) ? 0 : f[14]
      if (f[6] != want) what = what " TLEN " f[6] "/" want
      if (f[7] != f[15]) what = what " MC " f[7] "/" f[15]
      if (what != "" && ++bad <= 20) print f[1] what
    }
    print "violations=" bad + 0 " records=" n + 0
  }'
