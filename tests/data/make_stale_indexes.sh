#!/usr/bin/env bash
# Makes inputs beside indexes that no longer cover them, as users leave them, in DIR, which holds
# ref.fa (with .fai), sample.bam (with .bai) and the variant files named below:
#   grown.bam          chr1 and chr2 reads indexed, then the chrM reads appended with `samtools cat`
#                      (its header unchanged); the old .bai kept, every byte it points to as it was
#   grownnopos.bam     chr1 reads indexed, then the chr2 and chrM reads appended, the first of them
#                      made a read placed on chr2 without a position (as Picard sorts such reads)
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
# and indexes damaged in one or two fields (damage_bai.py) beside their untouched data, and a
# record damaged where an index points (damage_bam.py):
#   renum.bam          the sample with chr1's bin 4681 (its first 16 kb) renumbered to a bin of no
#                      record
#   chunkpast.bam      that chunk beginning past the end of the file (every bit set)
#   twice.bam          chr1's bin 4682 given the number 4681 as well
#   linpast.bam        chr1's linear entry of its second 16 kb window past the end of the file
#   lostwindow.bam     chr1's third 16 kb window listed where the fourth begins (its linear entry
#                      and its leaf bin's chunk), so that a shard starting there is led past reads
#   mate.bam           the record at the last place the sample's .bai lists, with mate reference id
#                      119, beside that .bai (samtools cannot index it again)
#   twice.cram         written.cram (when in DIR) with chr1's pseudo-bin in its .bai given the number
#                      of its other bin, 585
#   renum-tumor.bam    tumor.bam (when in DIR) with its only bin, 4681 of chr1, renumbered
#   twice-r_p2.bam     r_p2.bam (when in DIR: the middle one of three read parts of a split) with
#   renum-r_p2.bam     its .bai damaged as twice.bam's, or as renum.bam's
# Needs samtools, bgzip, tabix and python3 on the PATH.
# Usage: make_stale_indexes.sh DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The interpreter itself: a version manager's `python3` shim costs about a second on each start.
py=$(python3 -c 'import sys; print(sys.executable)')
cd "$1"

samtools view -b -o base.bam sample.bam chr1 chr2
samtools index base.bam
samtools view -b -o tail.bam sample.bam chrM
samtools cat --no-PG -o grown.bam base.bam tail.bam
cp base.bam.bai grown.bam.bai
rm base.bam base.bam.bai tail.bam

# samtools' SAM parser drops the contig of a read without a position: the read is made in the
# binary layout, its placed self kept after it under another name.
samtools view -b -o base.bam sample.bam chr1
samtools index base.bam
samtools view -b -o tail.bam sample.bam chr2 chrM
read -r name flag pos < <(samtools view tail.bam | head -n 1 | cut -f 1,2,4)
"$py" "$here/edit_bam_records.py" tail.bam - "$name:$flag:pos=-1,flag=4,copy=$name.placed,pos=$((pos - 1)),flag=$flag" |
  bgzip -c > nopos.bam
samtools cat --no-PG -o grownnopos.bam base.bam nopos.bam
cp base.bam.bai grownnopos.bam.bai
rm base.bam base.bam.bai tail.bam nopos.bam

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

# BAM: one field (or two) of the index damaged, every byte of the data as it was.
# damage OUT.bam IN.bam WHAT ARGS...: IN's data as OUT.bam, beside IN's .bai damaged as WHAT says.
damage() {
  local out=$1 in=$2
  shift 2
  cp "$in" "$out"
  "$py" "$here/damage_bai.py" "$in.bai" "$out.bai" "$@"
}
damage renum.bam sample.bam bin 0 4681 4690
damage chunkpast.bam sample.bam chunk 0 4681 0 begin 0xffffffffffffffff
damage twice.bam sample.bam bin 0 4682 4681
damage linpast.bam sample.bam linear 0 1 $((($(wc -c < sample.bam) + 10) << 16))
damage lostwindow.bam sample.bam linear 0 2 linear:3
"$py" "$here/damage_bai.py" lostwindow.bam.bai lostwindow.bam.bai chunk 0 4683 0 begin linear:3
"$py" "$here/damage_bam.py" sample.bam mate.bam last next_refid 119
cp sample.bam.bai mate.bam.bai
if [ -e written.cram ]; then
  cp written.cram twice.cram
  "$py" "$here/damage_bai.py" written.cram.bai twice.cram.bai bin 0 37450 585
fi
if [ -e tumor.bam ]; then
  damage renum-tumor.bam tumor.bam bin 0 4681 4690
fi
if [ -e r_p2.bam ]; then
  damage twice-r_p2.bam r_p2.bam bin 0 4682 4681
  damage renum-r_p2.bam r_p2.bam bin 0 4681 4690
fi
