#!/usr/bin/env bash
# Makes a random reference of whole-genome proportions per read (chr1 3 Mb, chr2 2 Mb, chrM
# 16.5 kb: the contig names the read simulator expects), with its .fai, so that benchmarks can
# simulate a million reads at a sequencing depth of about 20x instead of piling them onto the
# bundled 117 kb reference.
# Usage: make_big_ref.sh OUT.fa [SEED]
set -euo pipefail
out=$1; seed=${2:-2718}
awk -v seed="$seed" 'function rnd() { state = (state * 16807) % 2147483647; return state / 2147483647 }
BEGIN {
  state = seed
  n = split("chr1 chr2 chrM", names, " "); len["chr1"] = 3000000; len["chr2"] = 2000000; len["chrM"] = 16569
  for (c = 1; c <= n; c++) {
    print ">" names[c]
    line = ""
    for (i = 0; i < len[names[c]]; i++) {
      line = line substr("ACGT", int(rnd() * 4) + 1, 1)
      if (length(line) == 60) { print line; line = "" }
    }
    if (line != "") print line
  }
}' > "$out"
samtools faidx "$out"
