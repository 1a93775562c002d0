#!/usr/bin/env bash
# Makes the small fixtures the tests use, deterministically (a fixed-seed generator in awk that
# gives the same numbers under mawk and gawk):
#   ref.fa, ref.fa.fai        two contigs, chr1 (60 kb) and chr2 (40 kb), plus chrM (16 kb)
#   sample.bam, sample.bam.bai  simulated 101-base pairs from two read groups of one sample,
#                               with mismatches, indels, soft clips, duplicates and unmapped pairs
#   deep/                       a 300 kb contig at 30x (make_deep_sim.sh; not committed)
# Usage: make_fixtures.sh          regenerate everything
#        make_fixtures.sh --check  regenerate only when a fixture is missing
set -euo pipefail
cd "$(dirname "$0")"

if [ "${1:-}" = "--check" ]; then
  for f in ref.fa ref.fa.fai sample.bam sample.bam.bai; do
    [ -s "$f" ] || { "$0"; exit 0; }
  done
  ./make_deep_sim.sh deep --check
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

awk -v seed=12345 '
function rnd() { state = (state * 16807) % 2147483647; return state / 2147483647 }
function base() { return substr("ACGT", int(rnd() * 4) + 1, 1) }
function contig(name, len,   i, line, n) {
  print ">" name " simulated"
  line = ""; n = 0
  for (i = 0; i < len; i++) {
    line = line base(); n++
    if (n == 60) { print line; line = ""; n = 0 }
  }
  if (n) print line
}
BEGIN { state = seed; contig("chr1", 60000); contig("chr2", 40000); contig("chrM", 16569) }
' > ref.fa
samtools faidx ref.fa

awk -v seed=777 -v pairs=3000 -f simreads.awk /dev/null
mv header.sam body.sam "$tmp"/
cat "$tmp/header.sam" "$tmp/body.sam" | samtools sort -l 6 -o sample.bam -
samtools index sample.bam
./make_deep_sim.sh deep
echo "fixtures written in $(pwd)"
