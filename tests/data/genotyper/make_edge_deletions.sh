#!/usr/bin/env bash
# Simulates a diploid genome over the bundled reference with deletions of 5-19 bases that cross
# the edges of traversal steps: one every 2,000 bases across a multiple of 1,000 (the default
# step) and one every 2,331 bases across a multiple of 777, the first base 1-12 bases before the
# edge, every other one homozygous. 2x150 reads at about 30x from dwgsim with fixed seeds, aligned
# with bwa mem (read group naming sample "edges") and coordinate-sorted. Writes into OUTDIR:
#   sim.bam(.bai)   the reads
#   truth.tsv       contig, 1-based position of the base before the deletion, its length, hom/het
# Usage: make_edge_deletions.sh OUTDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ref=$here/../ref.fa
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
cp "$ref" ref.fa
samtools faidx ref.fa
bwa index ref.fa 2>/dev/null
# Deleted stretches per contig, 0-based [start, end), sorted and at least 300 bases apart.
awk -v OFS='\t' '
  { len[$1] = $2; order[++n] = $1 }
  END {
    state = 11
    for (k = 1; k <= n; k++) {
      c = order[k]; m = 0
      for (e = 2000; e + 400 < len[c]; e += 2000) pos[++m] = e
      for (e = 777 * 3; e + 400 < len[c]; e += 777 * 3) {
        near = 0
        for (i = 1; i <= m; i++) if (pos[i] - e < 300 && e - pos[i] < 300) near = 1
        if (!near) pos[++m] = e
      }
      # insertion sort: m is small
      for (i = 2; i <= m; i++) { v = pos[i]; j = i - 1; while (j > 0 && pos[j] > v) { pos[j + 1] = pos[j]; j-- } pos[j + 1] = v }
      for (i = 1; i <= m; i++) {
        state = (state * 16807) % 2147483647; l = 5 + state % 15
        state = (state * 16807) % 2147483647; before = 1 + state % 12
        if (before >= l) before = l - 1
        s = pos[i] - before
        print c, s, s + l, (++count % 2 ? "hom" : "het")
      }
    }
  }' ref.fa.fai > dels.tsv
# Both haplotypes: hap1 carries every deletion, hap2 the homozygous ones.
for h in 1 2; do
  awk -v h=$h -v dels=dels.tsv '
    BEGIN { while ((getline line < dels) > 0) { split(line, f, "\t"); if (h == 1 || f[4] == "hom") { n[f[1]]++; s[f[1], n[f[1]]] = f[2]; e[f[1], n[f[1]]] = f[3] } } }
    function flush(   out, p, i) {
      if (name == "") return
      out = ""; p = 0
      for (i = 1; i <= n[name]; i++) { out = out substr(seq, p + 1, s[name, i] - p); p = e[name, i] }
      out = out substr(seq, p + 1)
      print ">" name
      for (i = 1; i <= length(out); i += 60) print substr(out, i, 60)
    }
    /^>/ { flush(); name = substr($1, 2); seq = ""; next }
    { seq = seq $0 }
    END { flush() }' ref.fa > hap$h.fa
  samtools faidx hap$h.fa
  dwgsim -H -z $((31 * h)) -C 15 -y 0 -1 150 -2 150 -d 400 -s 40 -e 0.002 -E 0.002 -r 0 -R 0 hap$h.fa h$h >/dev/null 2>&1
  for r in 1 2; do
    gzip -dc h$h.bwa.read$r.fastq.gz | awk -v p="h$h" 'NR % 4 == 1 { sub(/^@/, "@" p "_") } { print }' >> r$r.fq
  done
done
bwa mem -t 2 -K 10000000 -R '@RG\tID:edges\tSM:edges\tPL:ILLUMINA' ref.fa r1.fq r2.fq 2>/dev/null |
  samtools sort -@2 -o sim.bam - 2>/dev/null
samtools index sim.bam
awk -v OFS='\t' '{ print $1, $2, $3 - $2, $4 }' dels.tsv > truth.tsv
mv sim.bam sim.bam.bai truth.tsv "$out/"
