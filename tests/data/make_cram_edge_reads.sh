#!/usr/bin/env bash
# Writes SAM text (to standard output) of reads that CRAM must carry without change.
#
# make_cram_edge_reads.sh ref.fa.fai > edge.sam
#   A mapped read stored without bases or qualities (SEQ and QUAL "*"), and long reads of 80,000
#   CIGAR operations (1M1I repeated), more than a BAM record's 16-bit count holds, one of them
#   without bases, between ordinary reads. The header lists the contigs of the .fai.
#
# make_cram_edge_reads.sh --far ref.fa > far.sam
#   Reads whose reference span passes twice their length, around a heterozygous SNP at
#   chr1:10200 (A>T on the reference of tests/data, half the reads at each allele): 20 spliced
#   reads (50M1000N50M) and 20 with a long deletion (30M150D70M), the SNP in the part after the
#   skip; then 10 plain reads on chr2, so that a writer that puts several references in one slice
#   puts them together. Bases are the reference's (read with samtools faidx), sorted by position.
#
# make_cram_edge_reads.sh --seqless sample.bam > seqless.sam
#   The reads of chr1:1-2500 and chr2:1-1500 of sample.bam (clipped, with insertions and deletions
#   among them) and four of its unplaced unmapped reads, most stored without bases or qualities
#   (SEQ and QUAL "*", as aligners write secondary and supplementary alignments): of every four
#   mapped reads one keeps its bases, one is a primary alignment without them, one is made
#   secondary (flag + 256) and one supplementary (flag + 2048); every fifth is made an unmapped
#   read placed at its position (flag 4, no CIGAR or mate), and every other unplaced one loses its
#   bases. Mates are left as they were. sample.bam's flags are below 256, so the sums are the bits.
set -euo pipefail
if [ "$1" = "--seqless" ]; then
  bam=$2
  samtools view -H "$bam" | grep -v '^@PG'
  # awk rather than head takes the first four: a reader stopped early would fail the pipeline.
  { samtools view "$bam" chr1:1-2500 chr2:1-1500; samtools view "$bam" '*' | awk 'NR <= 4'; } |
    awk 'BEGIN { OFS = "\t" }
         function strip() { $10 = "*"; $11 = "*" }
         {
           n++
           if ($3 == "*") { if (n % 2) strip(); print; next }
           if (n % 5 == 0) { $2 = 4; $5 = 0; $6 = "*"; $7 = "*"; $8 = 0; $9 = 0; strip(); print; next }
           k = n % 4
           if (k > 0) strip()
           if (k == 2) $2 += 256
           if (k == 3) $2 += 2048
           print
         }'
  exit 0
fi
if [ "$1" = "--far" ]; then
  ref=$2
  awk 'BEGIN { OFS = "\t"; print "@HD", "VN:1.6", "SO:coordinate" }
       { print "@SQ", "SN:" $1, "LN:" $2 }
       END { print "@RG", "ID:rg1", "SM:s1" }' "$ref.fai"
  # One line per read: name, flag, contig, start, CIGAR, then the reference stretches its aligned
  # parts cover (1-based, inclusive) and whether it carries the SNP's other allele.
  awk 'BEGIN {
         OFS = "\t"
         for (i = 0; i < 20; i++) print "skip" i, (i % 2) * 16, "chr1", 9101 + 2 * i, "50M1000N50M", 9101 + 2 * i, 9150 + 2 * i, 10151 + 2 * i, 10200 + 2 * i, i % 2
         for (i = 0; i < 20; i++) print "del" i, (i % 2) * 16, "chr1", 9960 + 3 * i, "30M150D70M", 9960 + 3 * i, 9989 + 3 * i, 10140 + 3 * i, 10209 + 3 * i, (i + 1) % 2
         for (i = 0; i < 10; i++) print "plain" i, 0, "chr2", 500 + 40 * i, "100M", 500 + 40 * i, 549 + 40 * i, 550 + 40 * i, 599 + 40 * i, 0
       }' |
    while IFS=$'\t' read -r name flag contig start cigar a1 b1 a2 b2 alt; do
      seq=$(samtools faidx "$ref" "$contig:$a1-$b1" "$contig:$a2-$b2" | grep -v '^>' | tr -d '\n' | tr a-z A-Z)
      if [ "$alt" = 1 ]; then
        at=$((10200 - a2 + b1 - a1 + 1))  # 0-based place of chr1:10200 in the read
        seq=${seq:0:$at}T${seq:$((at + 1))}
      fi
      printf '%s\t%s\t%s\t%s\t60\t%s\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n' "$name" "$flag" "$contig" "$start" "$cigar" \
        "$seq" "$(printf 'I%.0s' $(seq ${#seq}))"
    done | sort -t $'\t' -k3,3 -k4,4n
  exit 0
fi
fai=$1
awk 'BEGIN { OFS = "\t"; print "@HD", "VN:1.6", "SO:coordinate" }
     { print "@SQ", "SN:" $1, "LN:" $2 }
     END { print "@RG", "ID:rg1", "SM:s1" }' "$fai"
# Bases from a fixed linear congruential sequence, the same under mawk and gawk.
awk 'function bases(n,   s, i) {
       s = ""
       for (i = 0; i < n; i++) { x = (x * 69069 + 1) % 4294967296; s = s substr("ACGT", 1 + int(x / 16777216) % 4, 1) }
       return s
     }
     BEGIN {
       OFS = "\t"; x = 7
       short = bases(60)
       print "r1", 0, "chr1", 900, 60, "60M", "*", 0, 0, short, "*", "RG:Z:rg1"
       print "r2", 16, "chr1", 950, 60, "30M2D30M", "*", 0, 0, "*", "*", "RG:Z:rg1"
       cigar = ""
       for (i = 0; i < 40000; i++) cigar = cigar "1M1I"
       print "r3", 0, "chr1", 1000, 60, cigar, "*", 0, 0, bases(80000), "*", "RG:Z:rg1"
       print "r6", 16, "chr1", 2000, 60, cigar, "*", 0, 0, "*", "*", "RG:Z:rg1"
       print "r4", 0, "chr2", 500, 60, "10S50M", "*", 0, 0, "*", "*", "RG:Z:rg1"
       print "r5", 0, "chr2", 39000, 60, "60M", "*", 0, 0, short, "*", "RG:Z:rg1"
     }'
