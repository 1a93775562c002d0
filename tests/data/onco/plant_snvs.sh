#!/usr/bin/env bash
# Plants heterozygous SNVs into the reads of a BAM: at each 1-based position, every read pair
# whose name has an odd checksum and whose read aligns there without gaps or clips gets the
# next base (A->C->G->T->A) of the reference base; both mates of a pair agree. Deterministic.
# Usage: plant_snvs.sh IN.bam REF.fa OUT.bam CHROM:POS...
set -euo pipefail
in=$1; ref=$2; out=$3; shift 3
sites=""
for s in "$@"; do
  base=$(samtools faidx "$ref" "${s%%:*}:${s##*:}-${s##*:}" | tail -n 1 | tr a-z A-Z)
  sites="$sites $s:$base"
done
samtools view -h "$in" | awk -v sites="$sites" '
  BEGIN {
    n = split(sites, list, " ")
    for (i = 1; i <= n; i++) { split(list[i], f, ":"); chrom[i] = f[1]; pos[i] = f[2]; refBase[i] = f[3] }
    next_base["A"] = "C"; next_base["C"] = "G"; next_base["G"] = "T"; next_base["T"] = "A"
    for (c = 33; c < 127; c++) ord[sprintf("%c", c)] = c
  }
  /^@/ { print; next }
  {
    if ($6 ~ /^[0-9]+M$/) {
      sum = 0
      for (k = 1; k <= length($1); k++) sum += ord[substr($1, k, 1)]
      if (sum % 2 == 1) {
        len = $6 + 0
        for (i = 1; i <= n; i++) {
          off = pos[i] - $4
          if ($3 == chrom[i] && off >= 0 && off < len && (refBase[i] in next_base))
            $10 = substr($10, 1, off) next_base[refBase[i]] substr($10, off + 2)
        }
      }
    }
    print
  }' OFS='\t' | samtools view -b -o "$out" -
samtools index "$out"
