#!/usr/bin/env bash
# Times the somatic caller ZUviv with every output on, on 1, 2, 4 and 8 threads, on the simulated
# tumour / normal pair of tests/data/onco/simulate_pair.sh, with its peak memory; checks that
# the outputs do not depend on the thread count; scores the calls against the planted truth; and
# times bcftools mpileup | bcftools call on the same two BAMs as a yardstick of pileup cost.
# Usage: bench/bench_zuviv.sh [BUILD_DIR] [SIM_DIR]   (SIM_DIR is simulated when it is empty)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
sim=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$sim" ]; then sim=$work/sim; fi
[ -s "$sim/tumor.bam" ] || "$root/tests/data/onco/simulate_pair.sh" "$sim" 4 >/dev/null
for t in 1 2 4 8; do
  o=$work/t$t; mkdir -p "$o"
  /usr/bin/time -f "ZUviv -t $t: %e s wall, %U s user, %M kB peak" \
    "$build/driver" -t "$t" -r "$sim/ref.fa" -i "$sim/tumor.bam" -i "$sim/normal.bam" --algo ZUviv \
    --tumor_sample TUMOR --normal_sample NORMAL --call_stats_out "$o/cs.txt" --stdcov_out "$o/std.wig" \
    --q20cov_out "$o/q20.wig" --power_out "$o/power.wig" --tumor_depth_out "$o/tdepth.wig" \
    --normal_depth_out "$o/ndepth.wig" "$o/out.vcf.gz" 2>&1 >/dev/null | grep '^ZUviv -t'
done
for t in 2 4 8; do
  for f in cs.txt std.wig q20.wig power.wig tdepth.wig ndepth.wig; do cmp -s "$work/t1/$f" "$work/t$t/$f" || echo "DIFFERS: $f -t $t"; done
  cmp -s <(bcftools view -H "$work/t1/out.vcf.gz") <(bcftools view -H "$work/t$t/out.vcf.gz") || echo "DIFFERS: VCF -t $t"
done
"$root/tests/data/onco/evaluate_pair.sh" "$sim" "$work/t1/out.vcf.gz" | grep -v ' PASS '
/usr/bin/time -f "bcftools mpileup -a AD | bcftools call -mv: %e s wall, %M kB peak" \
  bash -c "bcftools mpileup -a AD -f '$sim/ref.fa' '$sim/tumor.bam' '$sim/normal.bam' 2>/dev/null |
           bcftools call -mv -Oz -o '$work/bcftools.vcf.gz' 2>/dev/null" 2>&1 | tail -1
