#!/bin/sh
# Rebuilds the small BAM inputs of the merged-header tests: the reads of ../sample.bam in
# chr1:1-1000, each file under a header with one deliberate fault (or none), and their .bai
# indexes. Needs samtools on PATH. The M5 digests are those of ../ref.fa.
set -eu
cd "$(dirname "$0")"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

samtools view --no-PG ../sample.bam chr1:1-1000 > "$tmp/body.sam"
samtools view --no-PG -r rg1 ../sample.bam chr1:1-1000 > "$tmp/rg1.sam"
samtools view --no-PG -r rg2 ../sample.bam chr1:1-1000 > "$tmp/rg2.sam"

HD='@HD	VN:1.6	SO:coordinate'
SQ1='@SQ	SN:chr1	LN:60000	M5:317f5288da40a226e4160b640a8d37a0'
SQ2='@SQ	SN:chr2	LN:40000	M5:95341edaaf981f0db4dbd944fea16e9a'
SQM='@SQ	SN:chrM	LN:16569	M5:d487db89e009d7689ff3886d29405097'
RG1='@RG	ID:rg1	SM:sample1	LB:lib1	PL:ILLUMINA'
RG2='@RG	ID:rg2	SM:sample2	LB:lib2	PL:ILLUMINA	CN:center2'
PG='@PG	ID:simulate	PN:awk'
CO='@CO	tiny input of the header tests'

# mkbam NAME BODY: NAME.bam from the header lines on standard input and the records of BODY.
mkbam() {
  cat > "$tmp/$1.hdr"
  cat "$tmp/$1.hdr" "$tmp/$2.sam" | samtools view --no-PG -b -o "$1.bam" -
  samtools index "$1.bam"
}

printf '%s\n' "$HD" "$SQ1" "$SQ2" "$SQM" "$RG1" "$RG2" "$PG" "$CO" | mkbam base body
printf '%s\n' "$HD" "$SQ1" "$SQ2" "$SQM" "$RG1" "$RG2" "$PG" "$CO" | mkbam rg1 rg1
# A subset of the contigs, chrM without a digest, and only the read group it holds.
printf '%s\n' "$HD" "$SQ1" '@SQ	SN:chrM	LN:16569' "$RG2" '@PG	ID:split	PN:samtools' \
  '@CO	reads of rg2' | mkbam rg2 rg2

printf '%s\n' "$HD" "$SQ1" "$SQ2" "$SQM" "$PG" | mkbam no_rg body
printf '%s\n' "$HD" "$SQ1" "$SQ2" "$SQM" "$RG1" '@RG	ID:rg2	LB:lib2	PL:ILLUMINA' | mkbam no_sm body
printf '%s\n' '@HD	VN:1.6	SO:unsorted' "$SQ1" "$SQ2" "$SQM" "$RG1" "$RG2" | mkbam unsorted body
printf '%s\n' '@HD	VN:1.6' "$SQ1" "$SQ2" "$SQM" "$RG1" "$RG2" | mkbam no_so body
printf '%s\n' "$SQ1" "$SQ2" "$SQM" "$RG1" "$RG2" | mkbam no_hd body
printf '%s\n' "$HD" "$SQ1" "$SQ2" "$SQM" "$RG1" "$RG2" "$RG1" | mkbam dup_rg body
# Both read groups redefined, rg2 first, so that conflicts are reported by ID, not line order.
printf '%s\n' "$HD" "$SQ1" "$SQ2" "$SQM" '@RG	ID:rg2	SM:sample2	LB:lib2	PL:ILLUMINA	CN:elsewhere' \
  '@RG	ID:rg1	SM:sample1	LB:libX	PL:ILLUMINA' | mkbam conflict_rg body
printf '%s\n' "$HD" '@SQ	SN:chr1	LN:70000' "$SQ2" "$SQM" "$RG1" "$RG2" | mkbam chr1_long body
printf '%s\n' "$HD" "$SQ1" '@SQ	SN:chr2	LN:40000	M5:95341EDAAF981F0DB4DBD944FEA16E9A' "$SQM" "$RG1" "$RG2" \
  | mkbam m5_case body
printf '%s\n' "$HD" "$SQ2" "$SQ1" "$SQM" "$RG1" "$RG2" | mkbam out_of_order body
# Several faults in one header: no @HD, rg1 without SM and then defined twice.
printf '%s\n' "$SQ1" "$SQ2" "$SQM" '@RG	ID:rg1	LB:lib1	PL:ILLUMINA' "$RG1" "$RG2" | mkbam many body
