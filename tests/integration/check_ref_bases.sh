#!/usr/bin/env bash
# Checks that REF of every record of a VCF is the reference's base(s) at POS: bcftools norm
# --check-ref e over the records it can parse (it refuses the contig-insertion ALT form "A<ctg1>"
# before looking at REF), and samtools faidx for the first REF base of every record.
# Usage: check_ref_bases.sh VCF REF.fa; prints the mismatches and exits 1 when there are any.
set -euo pipefail
vcf=$1
ref=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bcftools view -e 'ALT ~ "<ctg"' "$vcf" | bcftools norm --check-ref e -f "$ref" -o /dev/null - 2>"$tmp/norm" ||
  { cat "$tmp/norm"; exit 1; }
bcftools query -f '%CHROM:%POS-%POS\t%REF\n' "$vcf" > "$tmp/refs"
[ -s "$tmp/refs" ] || exit 0
cut -f1 "$tmp/refs" > "$tmp/regions"
samtools faidx -r "$tmp/regions" "$ref" | grep -v '^>' | tr a-z A-Z > "$tmp/bases"
paste "$tmp/refs" "$tmp/bases" | awk -F'\t' 'toupper(substr($2, 1, 1)) != $3 { print "REF " $2 " at " $1 " but the reference has " $3; bad = 1 } END { exit bad }'
