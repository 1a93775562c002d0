#!/usr/bin/env bash
# Scores a somatic VCF against the truth of simulate_pair.sh: PASS recall per planted allele
# fraction, recall at fractions of at least 10 %, precision, and the PASS calls at germline SNPs
# and at the contaminant's private SNPs. Calls are matched on CHROM/POS/REF/ALT after
# bcftools norm.
# Usage: evaluate_pair.sh SIMDIR CALLS.vcf.gz
set -euo pipefail
sim=$1; vcf=$2
bcftools norm -f "$sim/ref.fa" "$vcf" 2>/dev/null | bcftools query -i 'FILTER="PASS"' -f '%CHROM\t%POS\t%REF\t%ALT\n' |
  awk -v sim="$sim" '
  BEGIN {
    while ((getline l < (sim "/somatic.tsv")) > 0) { split(l, f, "\t"); k = f[1] ":" f[2] ":" f[3] ":" f[4]; af[k] = f[5]; n[f[5]]++ }
    while ((getline l < (sim "/germline.tsv")) > 0) { split(l, f, "\t"); germ[f[1] ":" f[2] ":" f[3] ":" f[4]] = 1 }
    while ((getline l < (sim "/contaminant.tsv")) > 0) { split(l, f, "\t"); con[f[1] ":" f[2] ":" f[3] ":" f[4]] = 1 }
  }
  { k = $1 ":" $2 ":" $3 ":" $4; pass++
    if (k in af) { tp++; hit[af[k]]++; if (af[k] >= 0.1) tp10++ }
    else if (k in germ) { g++; print "germline PASS " k }
    else if (k in con) { c++; print "contaminant PASS " k }
    else { print "other PASS " k } }
  END {
    for (a in n) { printf "AF %.4f recall %d/%d = %.3f\n", a, hit[a], n[a], hit[a] / n[a]; if (a >= 0.1) n10 += n[a] }
    printf "recall AF>=0.1: %d/%d = %.3f\n", tp10, n10, tp10 / n10
    printf "precision: %d/%d = %.3f\n", tp, pass, pass ? tp / pass : 0
    printf "germline SNPs PASS: %d; contaminant private SNPs PASS: %d\n", g, c
  }' | sort
