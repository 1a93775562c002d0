#!/usr/bin/env bash
# Checks the mate fields and the moved records of a realigned BAM against its input with samtools
# alone. Prints one line per violation and, last, "pairs=N moved=M".
#   Pairs (both primary reads mapped to one contig, |TLEN| <= 3000): PNEXT is the mate's POS, MC
#   the mate's CIGAR, 0x20 the mate's 0x10, and TLEN runs from the 5' end of one read to the
#   other's (+1 to the read whose 5' end comes first, -1 to its mate when both ends coincide).
#   Moved records (POS or CIGAR changed): at most 200 bases away, MAPQ raised by 10 (at most 254,
#   255 kept), no MD, NM as samtools calmd computes it. Other records keep their MD and NM.
# Usage: check_output.sh REF.fa IN.bam OUT.bam
set -euo pipefail
ref=$1; in=$2; out=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fields='{ md = "-"; nm = "-"; mc = "-"
  for (i = 12; i <= NF; i++) { t = substr($i, 1, 5); if (t == "MD:Z:") md = substr($i, 6); else if (t == "NM:i:") nm = substr($i, 6); else if (t == "MC:Z:") mc = substr($i, 6) }
  print $1 "\t" $2 "\t" $3 "\t" $4 "\t" $5 "\t" $6 "\t" $8 "\t" $9 "\t" md "\t" nm "\t" mc }'
samtools view -F 0x900 "$in" | awk -F'\t' "$fields" > "$tmp/in"
samtools sort -n -O SAM "$out" 2>/dev/null | samtools view -F 0x900 - | awk -F'\t' "$fields" > "$tmp/out"
samtools calmd "$out" "$ref" 2>/dev/null | samtools view -F 0x900 - | awk -F'\t' "$fields" > "$tmp/calmd"
awk -F'\t' -v IN="$tmp/in" -v CALMD="$tmp/calmd" '
  function bit(x, b) { return int(x / b) % 2 }
  function reflen(c,    n, len, op) { n = 0
    while (match(c, /^[0-9]+[MIDNSHP=X]/)) { len = substr(c, 1, RLENGTH - 1) + 0; op = substr(c, RLENGTH, 1); c = substr(c, RLENGTH + 1)
      if (op ~ /[MDN=X]/) n += len }
    return n }
  function five(flag, pos, cig) { return bit(flag, 16) ? pos + reflen(cig) - 1 : pos }
  function checkPair(a, b,    fa, fb, ta, tb, pa, pb) {
    split(a, fa, "\t"); split(b, fb, "\t")
    if (bit(fa[2], 4) || bit(fb[2], 4) || fa[3] != fb[3]) return
    if (fa[8] > 3000 || fa[8] < -3000) return
    pairs++
    if (fa[7] != fb[4] || fb[7] != fa[4]) print "PNEXT " fa[1]
    if (fa[11] != fb[6] || fb[11] != fa[6]) print "MC " fa[1]
    if (bit(fa[2], 32) != bit(fb[2], 16) || bit(fb[2], 32) != bit(fa[2], 16)) print "0x20 " fa[1]
    pa = five(fa[2], fa[4], fa[6]); pb = five(fb[2], fb[4], fb[6])
    if (pa < pb) { if (fa[8] != pb - pa + 1 || fb[8] != -fa[8]) print "TLEN " fa[1] " " fa[8] " " fb[8] }
    else if (pa > pb) { if (fb[8] != pa - pb + 1 || fa[8] != -fb[8]) print "TLEN " fa[1] " " fa[8] " " fb[8] }
    else if (fa[8] * fb[8] != -1) print "TLEN " fa[1] " " fa[8] " " fb[8]
  }
  BEGIN {
    while ((getline l < IN) > 0) { split(l, f, "\t"); orig[f[1] "\t" f[2]] = l }
    while ((getline l < CALMD) > 0) { split(l, f, "\t"); calmd[f[1] "\t" f[2]] = f[10] }
  }
  {
    key = $1 "\t" $2
    if (!(key in orig)) { print "NEW " key; next }
    split(orig[key], o, "\t")
    if ($4 != o[4] || $6 != o[6]) {
      moved++
      d = $4 - o[4]; if (d < 0) d = -d
      if (d > 200) print "FAR " key
      want = o[5] == 255 ? 255 : (o[5] + 10 > 254 ? 254 : o[5] + 10)
      if ($5 != want) print "MAPQ " key " " o[5] " -> " $5
      if ($9 != "-") print "MD " key
      if ($10 != calmd[key]) print "NM " key " " $10 " calmd " calmd[key]
    } else if ($9 != o[9] || $10 != o[10]) print "TAGS " key
    if (prev != "" && prevName == $1) { checkPair(prev, $0); prev = "" } else { prev = $0; prevName = $1 }
  }
  END { print "pairs=" pairs + 0 " moved=" moved + 0 }' "$tmp/out"
