#!/usr/bin/env bash
# Writes SAM text (to standard output) of reads that CRAM must carry without change: a mapped
# read stored without bases or qualities (SEQ and QUAL "*"), and long reads of 80,000 CIGAR
# operations (1M1I repeated), more than a BAM record's 16-bit count holds, one of them without
# bases, between ordinary reads. The header lists the contigs of the .fai given as the only
# argument.
# Usage: make_cram_edge_reads.sh ref.fa.fai > edge.sam
set -euo pipefail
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
