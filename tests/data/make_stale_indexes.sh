#!/usr/bin/env bash
# Makes inputs beside indexes that no longer cover them, as users leave them, in DIR, which holds
# ref.fa (with .fai), sample.bam (with .bai) and the variant files named below:
#   grown.bam          chr1 and chr2 reads indexed, then the chrM reads appended with `samtools cat`
#                      (its header unchanged); the old .bai kept, every byte it points to as it was
#   remade.bam         the sample compressed again at another level, beside the sample's .bai
#   sample.cram        the sample as CRAM with its .crai (whole)
#   emptycrai.cram     that CRAM with the empty .crai a failed `samtools index` leaves
#   shortcrai.cram     that CRAM with the first two lines of its .crai, as an interrupted indexer
#                      leaves (the chr1 and chr2 containers)
#   grown-NAME         for each bgzipped VCF-like NAME in DIR (calls.vcf.gz, s.g.vcf.gz, score.gz):
#                      a record appended after tabix indexed it (its last one, one base on, or one
#                      made up in a file of none), the old .tbi kept
#   grown.vcf          calls.vcf (plain, with the .idx a run wrote) with such a record appended,
#                      the old .idx kept
# Needs samtools, bgzip and tabix on the PATH.
# Usage: make_stale_indexes.sh DIR
set -euo pipefail
cd "$1"

samtools view -b -o base.bam sample.bam chr1 chr2
samtools index base.bam
samtools view -b -o tail.bam sample.bam chrM
samtools cat --no-PG -o grown.bam base.bam tail.bam
cp base.bam.bai grown.bam.bai
rm base.bam base.bam.bai tail.bam

samtools view -1 -o remade.bam sample.bam
cp sample.bam.bai remade.bam.bai

samtools view -C -T ref.fa -o sample.cram sample.bam
samtools index sample.cram
cp sample.cram emptycrai.cram
: > emptycrai.cram.crai
cp sample.cram shortcrai.cram
gzip -dc sample.cram.crai | head -n 2 | gzip -c > shortcrai.cram.crai

# The last data line of standard input, one base further on; for a file of no record (a score
# file of reads without duplicates), a score record at chr1:1000.
next_record() {
  awk 'BEGIN { FS = OFS = "\t" }
       !/^#/ { last = $0 }
       END { if (last == "") { print "chr1", 1000, "1000;1100;30;99;r1" } else { $0 = last; $2 += 1; print } }'
}
for name in calls.vcf.gz s.g.vcf.gz score.gz; do
  [ -e "$name" ] || continue
  { cat "$name"; gzip -dc "$name" | next_record | bgzip -c; } > "grown-$name"
  cp "$name.tbi" "grown-$name.tbi"
done
if [ -e calls.vcf ]; then
  { cat calls.vcf; next_record < calls.vcf; } > grown.vcf
  cp calls.vcf.idx grown.vcf.idx
fi
