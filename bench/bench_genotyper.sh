#!/usr/bin/env bash
# Times Genotyper with --var_type snp and both on 1 and 8 threads, with its peak memory, beside
# bcftools mpileup | bcftools call -mv and freebayes, on the simulated germline set of
# tests/data/genotyper/make_genotyper_sim.sh (1.2 Mb, 2x150 reads at 30x); scores every call set
# against the planted truth and checks that Genotyper's records do not depend on the thread count.
# The genome is small next to the default 1 Mb shard, so the runs cut 100 kb shards to give the
# threads work.
# Usage: bench/bench_genotyper.sh [BUILD_DIR] [SIM_DIR]   (SIM_DIR is simulated when it is empty)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
sim=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$sim" ]; then sim=$work/sim; fi
[ -s "$sim/sim.bam" ] || "$root/tests/data/genotyper/make_genotyper_sim.sh" "$sim" >/dev/null
score="$root/tests/data/genotyper/score_calls.py"
for v in snp both; do
  for t in 1 8; do
    /usr/bin/time -f "Genotyper --var_type $v -t $t: %e s wall, %U s user, %M kB peak" \
      "$build/driver" -t "$t" --shard_param 100000 -r "$sim/ref.fa" -i "$sim/sim.bam" --algo Genotyper \
      --var_type "$v" "$work/$v.$t.vcf.gz" 2>&1 >/dev/null | grep '^Genotyper'
  done
  cmp -s <(bcftools view -H "$work/$v.1.vcf.gz") <(bcftools view -H "$work/$v.8.vcf.gz") || echo "DIFFERS: $v -t 8"
  echo "Genotyper --var_type $v:"; "$score" "$sim/ref.fa" "$sim/truth.vcf.gz" "$work/$v.8.vcf.gz"
done
/usr/bin/time -f "bcftools mpileup -a AD,DP | bcftools call -mv: %e s wall, %M kB peak" \
  bash -c "bcftools mpileup -a AD,DP -f '$sim/ref.fa' '$sim/sim.bam' 2>/dev/null |
           bcftools call -mv -Oz -o '$work/bcftools.vcf.gz' 2>/dev/null" 2>&1 | tail -1
echo "bcftools:"; "$score" "$sim/ref.fa" "$sim/truth.vcf.gz" "$work/bcftools.vcf.gz"
echo "Genotyper beside bcftools:"; "$score" "$sim/ref.fa" "$work/both.8.vcf.gz" "$work/bcftools.vcf.gz" --compare
if command -v freebayes >/dev/null; then
  /usr/bin/time -f "freebayes: %e s wall, %M kB peak" \
    bash -c "freebayes -f '$sim/ref.fa' '$sim/sim.bam' | bgzip > '$work/freebayes.vcf.gz'" 2>&1 | tail -1
  echo "freebayes:"; "$score" "$sim/ref.fa" "$sim/truth.vcf.gz" "$work/freebayes.vcf.gz"
fi
