#!/usr/bin/env bash
# Times Genotyper's indel calling (--var_type indel, where the pair HMM does the work) with the
# automatic engine choice and with phmm=frh and phmm=drh (the scalar engines), on 1 and 4
# threads, beside bcftools mpileup | bcftools call -mv on the same BAM; checks that the three
# runs make the same calls. Uses the simulated germline set of
# tests/data/genotyper/make_genotyper_sim.sh.
# Usage: bench/bench_genotyper_phmm.sh [BUILD_DIR] [SIM_DIR]   (SIM_DIR is simulated when empty)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
sim=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$sim" ]; then sim=$work/sim; fi
[ -s "$sim/sim.bam" ] || "$root/tests/data/genotyper/make_genotyper_sim.sh" "$sim" >/dev/null
for t in 1 4; do
  for engine in auto frh drh; do
    if [ "$engine" = auto ]; then unset phmm; else export phmm=$engine; fi
    /usr/bin/time -f "Genotyper indel phmm=$engine -t $t: %e s wall, %U s user" \
      "$build/driver" -t "$t" -r "$sim/ref.fa" -i "$sim/sim.bam" --algo Genotyper --var_type indel \
      "$work/$engine.$t.vcf" 2>&1 >/dev/null | grep '^Genotyper'
    unset phmm
  done
  for engine in frh drh; do
    cmp -s <(bcftools query -f '%CHROM %POS %REF %ALT [%GT]\n' "$work/auto.$t.vcf") \
      <(bcftools query -f '%CHROM %POS %REF %ALT [%GT]\n' "$work/$engine.$t.vcf") || echo "CALLS DIFFER: auto and $engine"
  done
done
/usr/bin/time -f "bcftools mpileup | bcftools call -mv: %e s wall, %U s user" \
  bash -c "bcftools mpileup -f '$sim/ref.fa' '$sim/sim.bam' 2>/dev/null |
           bcftools call -mv -Ov -o '$work/bcftools.vcf' 2>/dev/null" 2>&1 | tail -1
