#!/usr/bin/env bash
# Makes, in the directory given, tree.vcf: a small sorted gVCF of two contigs (about 160 records
# each, a 50 kb reference block first, a variant every tenth record) and tree.vcf.idx, the
# interval-tree index (type 2) Picard's SortVcf writes for it. The long block is what makes
# Picard choose the tree over its linear index.
set -euo pipefail
cd "$1"
awk 'BEGIN {
  print "##fileformat=VCFv4.2"
  print "##contig=<ID=c1,length=70000>"
  print "##contig=<ID=c2,length=70000>"
  print "##ALT=<ID=NON_REF,Description=\"Any other allele\">"
  print "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End of the block\">"
  print "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">"
  print "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1"
  for (c = 1; c <= 2; c++) {
    pos = 1
    for (i = 0; i < 160 + 20 * c; i++) {
      if (i % 10 == 5) {
        printf "c%d\t%d\t.\tAC\tA,<NON_REF>\t50\t.\t.\tGT\t0/1\n", c, pos; pos += 2
      } else {
        len = i == 0 ? 50000 : 60 + i % 7
        printf "c%d\t%d\t.\tA\t<NON_REF>\t.\t.\tEND=%d\tGT\t0/0\n", c, pos, pos + len - 1; pos += len
      }
    }
  }
}' > unsorted.vcf
JAVA_TOOL_OPTIONS='-XX:+UseSerialGC -XX:TieredStopAtLevel=1' \
  PicardCommandLine SortVcf I=unsorted.vcf O=tree.vcf CREATE_INDEX=true > picard.log 2>&1 || { cat picard.log >&2; exit 1; }
rm unsorted.vcf picard.log
