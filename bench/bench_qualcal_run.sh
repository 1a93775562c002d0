#!/usr/bin/env bash
# Times a whole QualCal run of the driver on 1 and 8 threads over the same simulated BAM, with a
# known-sites VCF of one SNP every 100 bases, and checks that both runs write the same table.
# The bundled genome is small, so shards of 10 kb give the workers enough pieces to share.
# Usage: bench/bench_qualcal_run.sh [BUILD_DIR] [PAIRS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
pairs=${2:-150000}
ref=$root/tests/data/ref.fa
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$root/tests/data/make_big_bam.sh" "$work/in.bam" "$pairs" >/dev/null 2>&1
awk 'BEGIN { OFS = "\t"; print "##fileformat=VCFv4.2" }
     /^>/ { ctg = substr($1, 2); order[++n] = ctg; next }
     { seq[ctg] = seq[ctg] $0 }
     END {
       for (i = 1; i <= n; i++) print "##contig=<ID=" order[i] ",length=" length(seq[order[i]]) ">"
       print "#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO"
       for (i = 1; i <= n; i++) {
         c = order[i]
         for (p = 100; p <= length(seq[c]); p += 100) {
           b = substr(seq[c], p, 1)
           print c, p, ".", b, (b == "A" ? "C" : "A"), 50, "PASS", "."
         }
       }
     }' "$ref" | bgzip > "$work/known.vcf.gz"
tabix -p vcf "$work/known.vcf.gz"

reads=$(samtools view -c "$work/in.bam")
echo "input: $reads reads, $(stat -c %s "$work/in.bam") bytes"
printf "%-8s %12s\n" threads driver_s
TIMEFORMAT=%R
for t in 1 8; do
  d=$( { time "$build/driver" -t "$t" -r "$ref" -i "$work/in.bam" --shard_param 10000/1000 \
          --algo QualCal -k "$work/known.vcf.gz" "$work/recal_$t.table" 2>/dev/null; } 2>&1 )
  printf "%-8s %12s\n" "$t" "$d"
done
cmp -s "$work/recal_1.table" "$work/recal_8.table" && echo "tables: identical" || echo "tables: DIFFER"
