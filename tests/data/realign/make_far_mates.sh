#!/usr/bin/env bash
# Derives, from the simulated realignment set, reads whose mates lie far apart. Of every ten pairs
# mapped to one contig, in input order, the second read of
#   the 2nd  moves 20 kb along its contig (8 kb on chrM) where the contig has room, the mate
#            fields as samtools fixmate sets them;
#   the 4th  moves alike, and both reads' template lengths become 0 ("unavailable");
#   the 6th  moves to the same place on another contig;
#   the 8th  becomes unmapped and takes its mate's place, as aligners leave such reads;
#   the 10th moves 3000 to 3899 bases away from its mate, around the realigner's reach, with
#            template lengths 0.
# The moved reads carry a tag ZF:Z:far, ZF:Z:tlen0, ZF:Z:contig, ZF:Z:unmapped or ZF:Z:reach; the
# other pairs, many of which the realigner moves, are left as they are.
# Usage: make_far_mates.sh IN.bam OUT.bam (OUT.bam.bai is written beside it)
set -euo pipefail
in=$1
out=$2
samtools view -h "$in" | awk -F'\t' -v OFS='\t' '
  function bit(x, b) { return int(x / b) % 2 }
  function reflen(c,    n, len, op) { n = 0
    while (match(c, /^[0-9]+[MIDNSHP=X]/)) { len = substr(c, 1, RLENGTH - 1) + 0; op = substr(c, RLENGTH, 1); c = substr(c, RLENGTH + 1)
      if (op ~ /[MDN=X]/) n += len }
    return n }
  /^@SQ/ { for (i = 2; i <= NF; i++) { if ($i ~ /^SN:/) sn = substr($i, 4); if ($i ~ /^LN:/) ln = substr($i, 4) + 0 }
           len[sn] = ln; order[++contigs] = sn }
  /^@/ { print; next }
  {
    primary = !bit($2, 256) && !bit($2, 2048)
    if (primary && bit($2, 1) && !bit($2, 4) && !bit($2, 8) && $7 == "=" && !($1 in kind)) kind[$1] = pairs++
    k = ($1 in kind) && primary && bit($2, 128) ? kind[$1] % 10 : -1
    if (k == 1 || k == 3 || k == 9) {
      d = k == 9 ? 3000 + kind[$1] * 37 % 900 : len[$3] >= 40000 ? 20000 : 8000
      # Near the reach the pair stays inward-facing, so that both conventions of TLEN agree.
      if (k == 9 && !bit($2, 16)) d = $4 > d ? -d : 0
      else if ($4 + d + reflen($6) > len[$3]) d = $4 > d && k != 9 ? -d : 0
      if (d) { $4 += d; $(NF + 1) = k == 1 ? "ZF:Z:far" : k == 3 ? "ZF:Z:tlen0" : "ZF:Z:reach" }
    } else if (k == 5) {
      for (i = 1; i <= contigs; i++) if (order[i] == $3) other = order[i % contigs + 1]
      if ($4 + reflen($6) > len[other]) $4 = 1
      $7 = $3; $3 = other
      $(NF + 1) = "ZF:Z:contig"
    } else if (k == 7) {
      $2 = $2 + 4 - (bit($2, 2) ? 2 : 0); $5 = 0; $6 = "*"
      $(NF + 1) = "ZF:Z:unmapped"
    }
    print
  }' | samtools sort -n -O BAM - 2>/dev/null | samtools fixmate -O SAM - - |
  awk -F'\t' -v OFS='\t' '
    # The template length of both reads of a ZF:Z:tlen0 or ZF:Z:reach pair.
    /^@/ { print; next }
    /\tZF:Z:(tlen0|reach)/ { zero[$1] = 1 }
    { lines[++n] = $0; names[n] = $1 }
    END { for (i = 1; i <= n; i++) { if (names[i] in zero) { split(lines[i], f, "\t"); f[9] = 0; line = f[1]
            for (j = 2; j in f; j++) line = line "\t" f[j]
            lines[i] = line }
          print lines[i] } }' |
  samtools sort -o "$out" - 2>/dev/null
samtools index "$out"
