#!/usr/bin/env bash
# Times Haplotyper in VCF and gVCF mode on 1 and 8 threads with the default shard layout (wall
# time, CPU, peak memory, and the wall time split by the caller's profiling timers), beside
# bcftools mpileup | bcftools call -mv and freebayes on the same BAM, all in one run so that the
# ratios hold on a shared machine. Checks that the records do not depend on the thread count and
# scores the VCF-mode calls against the planted truth.
# Data: the simulated germline set of tests/data/genotyper/make_genotyper_sim.sh (1.2 Mb, 2x150
# reads at 30x), or any REF and BAM (then without scoring).
# Usage: bench/bench_haplotyper.sh [BUILD_DIR] [SIM_DIR | REF BAM]   (SIM_DIR simulated when empty)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
truth=
if [ $# -ge 3 ]; then
  ref=$2
  bam=$3
else
  sim=${2:-$work/sim}
  [ -s "$sim/sim.bam" ] || "$root/tests/data/genotyper/make_genotyper_sim.sh" "$sim" >/dev/null
  ref=$sim/ref.fa
  bam=$sim/sim.bam
  truth=$sim/truth.vcf.gz
fi
score="$root/tests/data/genotyper/score_calls.py"
echo "machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# The timers of the region loop, summed over threads (real seconds): what the time went to.
timers() {
  awk '/^(advance|active|calc|assemble_region|fg_assemble|pairhmm|realign|call_region|calc_inactive|annotate|idle): / {
         printf "  %-16s %8s s real %6s calls\n", $1, $8, $2 }
       /^overall: / { printf "  %-16s %8s s real, %s s user\n", "overall:", $8, $4 }' "$1"
}

declare -A seconds
for mode in vcf gvcf; do
  args=
  suffix=vcf.gz
  if [ "$mode" = gvcf ]; then
    args="--emit_mode gvcf"
    suffix=g.vcf.gz
  fi
  for t in 1 8; do
    log=$work/$mode.$t.log
    /usr/bin/time -f "Haplotyper $mode -t $t: %e s wall, %U s user, %M kB peak" \
      "$build/driver" -t "$t" -r "$ref" -i "$bam" --algo Haplotyper $args "$work/$mode.$t.$suffix" 2>"$log" >/dev/null
    grep "^Haplotyper $mode" "$log"
    timers "$log"
    seconds[$mode.$t]=$(grep "^Haplotyper $mode" "$log" | sed 's/.*: \([0-9.]*\) s wall.*/\1/')
  done
  cmp -s <(bcftools view -H "$work/$mode.1.$suffix") <(bcftools view -H "$work/$mode.8.$suffix") ||
    echo "DIFFERS: $mode -t 8"
done

/usr/bin/time -f "bcftools mpileup | bcftools call -mv: %e s wall, %M kB peak" \
  bash -c "bcftools mpileup -a AD,DP -f '$ref' '$bam' 2>/dev/null |
           bcftools call -mv -Oz -o '$work/bcftools.vcf.gz' 2>/dev/null" 2>"$work/bcftools.log"
tail -1 "$work/bcftools.log"
bcftools_s=$(tail -1 "$work/bcftools.log" | sed 's/.*: \([0-9.]*\) s wall.*/\1/')
freebayes_s=
if command -v freebayes >/dev/null; then
  /usr/bin/time -f "freebayes: %e s wall, %M kB peak" \
    bash -c "freebayes -f '$ref' '$bam' | bgzip > '$work/freebayes.vcf.gz'" 2>"$work/freebayes.log"
  tail -1 "$work/freebayes.log"
  freebayes_s=$(tail -1 "$work/freebayes.log" | sed 's/.*: \([0-9.]*\) s wall.*/\1/')
fi
for t in 1 8; do
  awk -v h="${seconds[vcf.$t]}" -v b="$bcftools_s" -v f="$freebayes_s" -v t="$t" 'BEGIN {
    printf "Haplotyper VCF -t %s: %.1fx faster than bcftools", t, b / h
    if (f != "") printf ", %.1fx faster than freebayes", f / h
    printf "\n" }'
done

if [ -n "$truth" ]; then
  for calls in vcf.8.vcf.gz bcftools.vcf.gz freebayes.vcf.gz; do
    [ -s "$work/$calls" ] || continue
    echo "${calls%%.*}:"
    "$score" "$ref" "$truth" "$work/$calls"
  done
fi
