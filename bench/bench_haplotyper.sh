#!/usr/bin/env bash
# Times Haplotyper in VCF and gVCF mode on 1 and 8 threads with the default shard layout (wall
# time, CPU, peak memory, and the time split by the caller's profiling timers), beside
# bcftools mpileup | bcftools call -mv and freebayes on the same BAM. The runs alternate and are
# repeated (REPEAT, default 3), and each one's best wall time is kept, so that the ratios hold on
# a shared machine. Checks that the records do not depend on the thread count and scores the
# VCF-mode calls against the planted truth.
# Data: the simulated germline set of tests/data/genotyper/make_genotyper_sim.sh (1.2 Mb, 2x150
# reads at 30x), or any REF and BAM (then without scoring).
# Usage: [REPEAT=n] bench/bench_haplotyper.sh [BUILD_DIR] [SIM_DIR | REF BAM]
#   (SIM_DIR is simulated when it is empty)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
repeat=${REPEAT:-3}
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
have_freebayes=$(command -v freebayes >/dev/null && echo 1 || echo 0)

# run NAME COMMAND...: one timed run; keeps the log of the fastest run of NAME in $work/NAME.log.
run() {
  local name=$1
  shift
  /usr/bin/time -f "TIME %e %U %M" "$@" 2>"$work/try.log" >/dev/null
  local wall
  wall=$(awk '/^TIME / { print $2 }' "$work/try.log")
  if [ ! -s "$work/$name.log" ] || awk -v a="$wall" -v b="$(awk '/^TIME / { print $2 }' "$work/$name.log")" \
      'BEGIN { exit !(a < b) }'; then
    cp "$work/try.log" "$work/$name.log"
  fi
}

for ((i = 0; i < repeat; ++i)); do
  for t in 1 8; do
    run "vcf.$t" "$build/driver" -t "$t" -r "$ref" -i "$bam" --algo Haplotyper "$work/vcf.$t.vcf.gz"
    run "gvcf.$t" "$build/driver" -t "$t" -r "$ref" -i "$bam" --algo Haplotyper --emit_mode gvcf \
      "$work/gvcf.$t.g.vcf.gz"
  done
  run bcftools bash -c "bcftools mpileup -a AD,DP -f '$ref' '$bam' 2>/dev/null |
                        bcftools call -mv -Oz -o '$work/bcftools.vcf.gz' 2>/dev/null"
  if [ "$have_freebayes" = 1 ]; then
    run freebayes bash -c "freebayes -f '$ref' '$bam' | bgzip > '$work/freebayes.vcf.gz'"
  fi
done

wall() { awk '/^TIME / { print $2 }' "$work/$1.log"; }
echo "machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg); best of $repeat runs"
for name in vcf.1 vcf.8 gvcf.1 gvcf.8 bcftools freebayes; do
  [ -s "$work/$name.log" ] || continue
  awk -v n="$name" '/^TIME / { printf "%-10s %7.2f s wall %7.2f s user %8d kB peak\n", n, $2, $3, $4 }' "$work/$name.log"
  # The timers of the region loop, summed over threads: what the time went to.
  awk '/^(advance|active|calc|assemble_region|fg_assemble|pairhmm|realign|call_region|calc_inactive|idle): / {
         printf "    %-16s %8s s user %8s s real %6s calls\n", $1, $4, $8, $2 }' "$work/$name.log"
done
for t in 1 8; do
  awk -v h="$(wall vcf.$t)" -v b="$(wall bcftools)" -v f="$([ "$have_freebayes" = 1 ] && wall freebayes)" -v t="$t" \
    'BEGIN { printf "Haplotyper VCF -t %s: %.1fx the speed of bcftools", t, b / h
             if (f != "") printf ", %.1fx that of freebayes", f / h
             printf "\n" }'
done
for mode in vcf.%s.vcf.gz gvcf.%s.g.vcf.gz; do
  one=$(printf "$mode" 1)
  eight=$(printf "$mode" 8)
  cmp -s <(bcftools view -H "$work/$one") <(bcftools view -H "$work/$eight") || echo "DIFFERS: $one and $eight"
done
if [ -n "$truth" ]; then
  for calls in vcf.8.vcf.gz bcftools.vcf.gz freebayes.vcf.gz; do
    [ -s "$work/$calls" ] || continue
    echo "${calls%%.*}:"
    "$score" "$ref" "$truth" "$work/$calls"
  done
fi
