#!/usr/bin/env bash
# Makes the variant evaluation fixtures in OUT_DIR, each bgzip-compressed with a tabix index:
#   calls.vcf.gz   bcftools mpileup | call -mv on sample.bam against ref.fa (one sample)
#   dbsnp.vcf.gz   sites only: about half the calls with their alleles, some call SNPs with
#                  another ALT, and random SNPs and 1-base deletions at positions without calls
#   truth.vcf.gz   biallelic, one sample: most biallelic calls (PASS or LowQual, polymorphic or
#                  0/0) and random SNPs at positions without calls
#   snps3.vcf.gz   SNPs only, three samples with random genotypes (no-calls included)
#   mixed3.vcf.gz  three samples: SNPs and indels of up to 12 bases, a fifth multi-allelic
#   badcontig.vcf.gz  a SNP under a chr1 header line whose length differs from the reference
# Random choices come from a fixed-seed generator in awk, so every run makes the same files.
# Usage: make.sh OUT_DIR
set -euo pipefail
data=$(cd "$(dirname "$0")/.." && pwd)
out=$1
mkdir -p "$out"
ref=$data/ref.fa

bcftools mpileup -f "$ref" "$data/sample.bam" 2>/dev/null | bcftools call -mv -Oz -o "$out/calls.vcf.gz" 2>/dev/null
tabix -f -p vcf "$out/calls.vcf.gz"

header() {  # header SAMPLE...
  printf '##fileformat=VCFv4.2\n##FILTER=<ID=LowQual,Description="Low quality">\n'
  printf '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
  awk '{ printf "##contig=<ID=%s,length=%s>\n", $1, $2 }' "$ref.fai"
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO'
  if [ $# -gt 0 ]; then printf '\tFORMAT'; printf '\t%s' "$@"; fi
  printf '\n'
}

# The generator and the reference, shared by the awk programs below.
common='
function rnd() { state = (state * 16807) % 2147483647; return state / 2147483647 }
function other(b,   o) { do { o = substr("ACGT", int(rnd() * 4) + 1, 1) } while (o == b); return o }
function other2(b, c,   o) { do { o = other(b) } while (o == c); return o }
function loadref(path,   line, c) {
  while ((getline line < path) > 0) {
    if (line ~ /^>/) { c = substr(line, 2); sub(/ .*/, "", c); order[++ncontig] = c; continue }
    seq[c] = seq[c] line
  }
}'

calls=$(bcftools view -H "$out/calls.vcf.gz")

{ header; printf '%s\n' "$calls" | awk -v seed=101 -v ref="$ref" "$common"'
BEGIN { FS = OFS = "\t"; state = seed; loadref(ref) }
{ taken[$1, $2] = 1; r = rnd()
  if (r < 0.5) print $1, $2, "rs" NR, $4, $5, ".", ".", "."
  else if (r < 0.65 && length($4) == 1 && $5 ~ /^[ACGT]$/) print $1, $2, "rs" NR, $4, other2($4, $5), ".", ".", "." }
END { for (i = 1; i <= ncontig; i++) { c = order[i]; L = length(seq[c])
    for (p = 200; p + 2 < L; p += 400 + int(rnd() * 200)) {
      if ((c, p) in taken) continue
      b = substr(seq[c], p, 1)
      if (rnd() < 0.8) print c, p, "rsr" p, b, other(b), ".", ".", "."
      else print c, p, "rsd" p, substr(seq[c], p, 2), b, ".", ".", "." } } }'; } |
  bcftools sort -Oz -o "$out/dbsnp.vcf.gz" 2>/dev/null
tabix -f -p vcf "$out/dbsnp.vcf.gz"

{ header TRUTH; printf '%s\n' "$calls" | awk -v seed=202 -v ref="$ref" "$common"'
BEGIN { FS = OFS = "\t"; state = seed; loadref(ref) }
{ taken[$1, $2] = 1 }
$5 !~ /,/ { r = rnd()
  if (r < 0.6) print $1, $2, ".", $4, $5, 50, rnd() < 0.8 ? "PASS" : "LowQual", ".", "GT", rnd() < 0.7 ? "0/1" : "1/1"
  else if (r < 0.7) print $1, $2, ".", $4, $5, 50, "PASS", ".", "GT", "0/0" }
END { for (i = 1; i <= ncontig; i++) { c = order[i]; L = length(seq[c])
    for (p = 333; p < L; p += 700 + int(rnd() * 300)) {
      if ((c, p) in taken) continue
      b = substr(seq[c], p, 1); print c, p, ".", b, other(b), 50, "PASS", ".", "GT", "0/1" } } }'; } |
  bcftools sort -Oz -o "$out/truth.vcf.gz" 2>/dev/null
tabix -f -p vcf "$out/truth.vcf.gz"

{ header S1 S2 S3; awk -v seed=303 -v ref="$ref" "$common"'
BEGIN { OFS = "\t"; state = seed; loadref(ref); split("0/0 0/1 1/1 ./. 0|1 1|1", gts, " ")
  for (i = 1; i <= ncontig; i++) { c = order[i]; L = length(seq[c])
    for (p = 50; p < L; p += 150 + int(rnd() * 200)) {
      b = substr(seq[c], p, 1); line = c OFS p OFS "." OFS b OFS other(b) OFS 30 OFS "PASS" OFS "." OFS "GT"
      for (s = 1; s <= 3; s++) line = line OFS gts[int(rnd() * 6) + 1]
      print line } } }' /dev/null; } |
  bgzip -c > "$out/snps3.vcf.gz"
tabix -f -p vcf "$out/snps3.vcf.gz"

# SNPs (a fifth multi-allelic), insertions and deletions of 1 to 12 bases (some multi-allelic).
{ header S1 S2 S3; awk -v seed=404 -v ref="$ref" "$common"'
BEGIN { OFS = "\t"; state = seed; loadref(ref); split("0/0 0/1 1/1 ./. 0/2 1/2", gts, " ")
  for (i = 1; i <= ncontig; i++) { c = order[i]; L = length(seq[c])
    for (p = 80; p + 14 < L; p += 120 + int(rnd() * 200)) {
      b = substr(seq[c], p, 1); r = rnd(); n = 1 + int(rnd() * 12)
      if (r < 0.5) { refa = b; alt = other(b); if (rnd() < 0.2) alt = alt "," other2(b, alt) }
      else if (r < 0.75) { refa = b; alt = b substr(seq[c], p + 1, n); if (rnd() < 0.2) alt = alt "," b "T" }
      else { refa = substr(seq[c], p, n + 1); alt = b; if (rnd() < 0.2) alt = alt "," substr(refa, 1, n) }
      line = c OFS p OFS "." OFS refa OFS alt OFS 30 OFS "PASS" OFS "." OFS "GT"
      for (s = 1; s <= 3; s++) { g = gts[int(rnd() * 6) + 1]; if (alt !~ /,/) gsub(/2/, "1", g); line = line OFS g }
      print line } } }' /dev/null; } |
  bgzip -c > "$out/mixed3.vcf.gz"
tabix -f -p vcf "$out/mixed3.vcf.gz"

{ header | sed 's/ID=chr1,length=[0-9]*/ID=chr1,length=12345/'; printf 'chr1\t100\t.\tA\tG\t50\tPASS\t.\n'; } |
  bgzip -c > "$out/badcontig.vcf.gz"
tabix -f -p vcf "$out/badcontig.vcf.gz"
