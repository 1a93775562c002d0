#!/usr/bin/env bash
# Scores the Haplotyper beside bcftools (mpileup -a AD,DP | call -mv) and freebayes on the
# simulated germline set (make_genotyper_sim.sh): one table row per caller, class and filter
# (unfiltered and QUAL >= 20), then the false calls of every call set by kind. Not part of the
# test run: the two reference callers take about half a minute on 8 cores.
# Usage: compare_callers.sh SIMDIR DRIVER OUTDIR [THREADS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sim=$1 driver=$2 out=$3 threads=${4:-8}
mkdir -p "$out"
ref=$sim/ref.fa bam=$sim/sim.bam truth=$sim/truth.vcf.gz
"$driver" -t "$threads" -r "$ref" -i "$bam" --algo Haplotyper "$out/haplotyper.vcf.gz" 2>/dev/null
bcftools mpileup -f "$ref" -a AD,DP "$bam" 2>/dev/null | bcftools call -mv -Oz -o "$out/bcftools.vcf.gz" 2>/dev/null
freebayes -f "$ref" "$bam" | bgzip > "$out/freebayes.vcf.gz"
printf '| caller | class | filter | TP | FP | FN | precision | recall | F1 | GT concordance |\n'
printf '|---|---|---|---|---|---|---|---|---|---|\n'
for caller in haplotyper bcftools freebayes; do
  bcftools view -i 'QUAL>=20' -Oz -o "$out/$caller.q20.vcf.gz" "$out/$caller.vcf.gz"
  for filter in all q20; do
    calls=$out/$caller.vcf.gz
    [ "$filter" = q20 ] && calls=$out/$caller.q20.vcf.gz
    "$here/score_calls.py" "$ref" "$truth" "$calls" | tr '=' ' ' |
      awk -v c="$caller" -v f="$filter" '{ printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", c, $1, f == "q20" ? "QUAL>=20" : "none", $3, $5, $7, $9, $11, $13, $15 }'
  done
done
for caller in haplotyper bcftools freebayes; do
  echo "false calls of $caller (unfiltered): kind CHROM POS REF ALT truth_copies call_copies"
  "$here/score_calls.py" "$ref" "$truth" "$out/$caller.vcf.gz" --list | grep '^  ' || true
done
