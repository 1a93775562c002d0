#!/usr/bin/env bash
# Judges indel placement in a BAM against the planted truth of make_realign_sim.sh, without the
# code under test: prints "carried misplaced f1" where carried counts primary reads with a planted
# indel (same kind and length anywhere in the span it may slide through), misplaced those with a
# same-kind, same-length indel within 20 bases of a planted one but outside that span, and f1 is
# the indel F1 of bcftools mpileup | call -m against the truth.
# Usage: score_indels.sh REF.fa BAM TRUTH_DIR
set -euo pipefail
ref=$1; bam=$2; truth=$3
samtools view -F 0x904 "$bam" | awk -v truth="$truth/truth.tsv" '
  BEGIN { while ((getline line < truth) > 0) { split(line, f, "\t"); n++; c[n] = f[1]; k[n] = f[2]; l[n] = f[3]; lo[n] = f[4]; hi[n] = f[5] } }
  {
    cig = $6; pos = $4 - 1; hit = 0; miss = 0
    while (match(cig, /^[0-9]+[MIDNSHP=X]/)) {
      len = substr(cig, 1, RLENGTH - 1) + 0; op = substr(cig, RLENGTH, 1); cig = substr(cig, RLENGTH + 1)
      if (op == "I" || op == "D") {
        for (i = 1; i <= n; i++) {
          if (c[i] != $3 || k[i] != op || l[i] != len) continue
          if (pos >= lo[i] && pos <= hi[i]) hit = 1
          else if (pos >= lo[i] - 20 && pos <= hi[i] + 20) miss = 1
        }
      }
      if (op == "M" || op == "D" || op == "N" || op == "=" || op == "X") pos += len
    }
    carried += hit; misplaced += miss
  }
  END { printf "%d %d ", carried, misplaced }'
keys() { bcftools norm -m -both -f "$ref" "$1" 2>/dev/null | bcftools view -H -v indels - | awk '{ print $1 ":" $2 ":" $4 ":" $5 }' | sort -u; }
called=$(mktemp)
trap 'rm -f "$called"' EXIT
bcftools mpileup -f "$ref" -Ou "$bam" 2>/dev/null | bcftools call -mv -Oz -o "$called" 2>/dev/null
join <(keys "$truth/truth.vcf.gz") <(keys "$called") | wc -l | {
  read -r tp
  t=$(keys "$truth/truth.vcf.gz" | wc -l); p=$(keys "$called" | wc -l)
  awk -v tp="$tp" -v t="$t" -v p="$p" 'BEGIN { printf "%.4f\n", (t + p) ? 2 * tp / (t + p) : 0 }'
}
