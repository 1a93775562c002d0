#!/usr/bin/env bash
# Scores a somatic VCF against the truth of simulate_pair.sh: PASS recall per planted allele
# fraction, recall at fractions of at least 10 %, precision, SNVs and indels apart, and the PASS
# calls at germline SNPs and at the contaminant's private SNPs. Calls are matched on
# CHROM/POS/REF/ALT after bcftools norm -m -any (the truth is left-aligned by the simulation).
# Usage: evaluate_pair.sh SIMDIR CALLS.vcf.gz
set -euo pipefail
sim=$1; vcf=$2
bcftools norm -m -any -f "$sim/ref.fa" "$vcf" 2>/dev/null |
  bcftools query -i 'FILTER="PASS"' -f '%CHROM\t%POS\t%REF\t%ALT\n' |
  awk -v sim="$sim" '
  function kind(r, a) { return length(r) == 1 && length(a) == 1 ? "snv" : "indel" }
  BEGIN {
    while ((getline l < (sim "/somatic.tsv")) > 0) {
      split(l, f, "\t"); k = f[1] ":" f[2] ":" f[3] ":" f[4]; af[k] = f[5]; t[k] = kind(f[3], f[4]); n[t[k] " " f[5]]++
    }
    while ((getline l < (sim "/germline.tsv")) > 0) { split(l, f, "\t"); germ[f[1] ":" f[2] ":" f[3] ":" f[4]] = 1 }
    while ((getline l < (sim "/contaminant.tsv")) > 0) { split(l, f, "\t"); con[f[1] ":" f[2] ":" f[3] ":" f[4]] = 1 }
  }
  { k = $1 ":" $2 ":" $3 ":" $4; ty = kind($3, $4); pass[ty]++
    if (k in af) { tp[ty]++; hit[ty " " af[k]]++; if (af[k] >= 0.1) tp10[ty]++ }
    else if (k in germ) { g++; print "germline PASS " k }
    else if (k in con) { c++; print "contaminant PASS " k }
    else { print "other PASS " k } }
  END {
    for (s in n) {
      split(s, p, " "); printf "%s AF %.4f recall %d/%d = %.3f\n", p[1], p[2], hit[s], n[s], hit[s] / n[s]
      if (p[2] >= 0.1) n10[p[1]] += n[s]
    }
    for (ty in n10) {
      printf "%s recall AF>=0.1: %d/%d = %.3f\n", ty, tp10[ty], n10[ty], tp10[ty] / n10[ty]
      printf "%s precision: %d/%d = %.3f\n", ty, tp[ty], pass[ty], pass[ty] ? tp[ty] / pass[ty] : 0
    }
    printf "germline SNPs PASS: %d; contaminant private SNPs PASS: %d\n", g, c
  }' | sort
