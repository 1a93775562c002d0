#!/usr/bin/env bash
# The scale figures in one run: (a) GVCFtyper's peak RSS at 200 inputs for -t 1, 8 and 32
# (bench_gvcftyper_memory.sh), (b) the CoverageMetrics and GCBias figures
# (bench_coverage_scale.sh), (c) DOzoduduvodu's CPU over Haplotyper's on the same simulated
# tumour / normal pair. A missing sub-bench is reported as missing, and the run goes on.
# (c) times one 100 kb interval of tests/data/onco/simulate_pair.sh's pair; the pair is kept in
# SIM_DIR (default BUILD_DIR/bench_sim_pair) and simulated only when it is not there yet (a few
# minutes, once). The ratio follows the reads' error rate: at the simulator's default (0.2-1 %
# along the read) nearly every stretch of the tumour is an active region with many haplotypes,
# and the somatic caller's pair HMM dominates; DWGSIM_ERR=0.001-0.004 (with its own SIM_DIR)
# gives a pair closer to today's sequencers.
# Usage: [THREADS=8] [INTERVAL=chr1:1-100000] [SIM_DIR=dir] [DWGSIM_ERR=a-b] bench/bench_scale.sh
#        [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
threads=${THREADS:-8}
interval=${INTERVAL:-chr1:1-100000}
sim=${SIM_DIR:-$build/bench_sim_pair}
[ -x "$build/driver" ] || { echo "bench_scale.sh: no driver in $build" >&2; exit 1; }
status=0

# sub NAME SCRIPT: runs a sibling bench on the build, or says it is absent.
sub() {
  local name=$1 script=$root/bench/$2
  echo "== $name"
  if [ ! -f "$script" ]; then
    echo "$2 is absent: no $name figures"
  elif ! bash "$script" "$build"; then
    echo "$2 failed" >&2
    status=1
  fi
}

sub "GVCFtyper peak RSS, 200 inputs, -t 1 / 8 / 32" bench_gvcftyper_memory.sh
sub "CoverageMetrics and GCBias" bench_coverage_scale.sh

echo "== DOzoduduvodu CPU over Haplotyper CPU ($interval, -t $threads, $(nproc) processors," \
  "load $(cut -d' ' -f1 /proc/loadavg))"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ ! -s "$sim/tumor.bam.bai" ]; then
  echo "simulating the pair into $sim"
  "$root/tests/data/onco/simulate_pair.sh" "$sim" 4 >"$work/simulate.log" 2>&1 ||
    { cat "$work/simulate.log" >&2; echo "simulate_pair.sh failed" >&2; exit 1; }
fi
inputs=(-r "$sim/ref.fa" -i "$sim/tumor.bam" -i "$sim/normal.bam" --interval "$interval")

# cpu NAME ALGO_ARGS...: user + system seconds of one run.
cpu() {
  local name=$1
  shift
  if ! /usr/bin/time -f "TIME %U %S" -o "$work/$name.time" "$build/driver" -t "$threads" "${inputs[@]}" "$@" \
    >/dev/null 2>"$work/$name.log"; then
    tail -5 "$work/$name.log" >&2
    echo "$name failed" >&2
    exit 1
  fi
  awk '/^TIME / { printf "%.2f", $2 + $3 }' "$work/$name.time"
}

dozo=$(cpu dozo --algo DOzoduduvodu --tumor_sample TUMOR --normal_sample NORMAL "$work/dozo.vcf.gz")
hap=$(cpu hap --algo Haplotyper "$work/hap.vcf.gz")
awk -v d="$dozo" -v h="$hap" 'BEGIN {
  printf "DOzoduduvodu CPU %.2f s, Haplotyper CPU %.2f s, ratio %.2f\n", d, h, (h > 0 ? d / h : 0) }'
exit $status
