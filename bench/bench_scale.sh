#!/usr/bin/env bash
# The scale figures in one run: (a) GVCFtyper's peak RSS at 200 inputs for -t 1, 8 and 32
# (bench_gvcftyper_memory.sh), (b) the CoverageMetrics and GCBias figures
# (bench_coverage_scale.sh), (c) DOzoduduvodu's CPU over Haplotyper's on the same simulated
# tumour / normal pair. A missing sub-bench is reported as missing, and the run goes on.
# (c) times one 100 kb interval of tests/data/onco/simulate_pair.sh's pairs at -t 1 and at
# -t THREADS, the median of REPEATS runs each, on two pairs: one whose reads carry 0.1-0.4 %
# errors along the read, close to today's sequencers, and the simulator's default of 0.2-1 %,
# where nearly every stretch of the tumour is an active region with many haplotypes and the
# somatic caller's pair HMM dominates. A pair is kept in its directory (default
# BUILD_DIR/bench_sim_pair_low and BUILD_DIR/bench_sim_pair) and simulated only when it is not
# there yet (a few minutes, once).
# Usage: [THREADS=8] [REPEATS=3] [INTERVAL=chr1:1-100000] [SIM_DIR_LOW=dir] [SIM_DIR=dir]
#        bench/bench_scale.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
threads=${THREADS:-8}
interval=${INTERVAL:-chr1:1-100000}
repeats=${REPEATS:-3}
simLow=${SIM_DIR_LOW:-$build/bench_sim_pair_low}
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

echo "== DOzoduduvodu CPU over Haplotyper CPU ($interval, median of $repeats runs, $(nproc) processors," \
  "load $(cut -d' ' -f1 /proc/loadavg))"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# simulate DIR ERROR_RATE: the pair, unless DIR holds it already.
simulate() {
  [ -s "$1/tumor.bam.bai" ] && return
  echo "simulating the pair into $1"
  DWGSIM_ERR=$2 "$root/tests/data/onco/simulate_pair.sh" "$1" 4 >"$work/simulate.log" 2>&1 ||
    { cat "$work/simulate.log" >&2; echo "simulate_pair.sh failed" >&2; exit 1; }
}

# cpu DIR THREADS ALGO_ARGS...: the median user + system seconds of REPEATS runs.
cpu() {
  local dir=$1 t=$2 i
  shift 2
  for ((i = 0; i < repeats; ++i)); do
    if ! /usr/bin/time -f "TIME %U %S" -o "$work/run.time" "$build/driver" -t "$t" -r "$dir/ref.fa" \
      -i "$dir/tumor.bam" -i "$dir/normal.bam" --interval "$interval" "$@" "$work/out.vcf.gz" \
      >/dev/null 2>"$work/run.log"; then
      tail -5 "$work/run.log" >&2
      echo "$* failed" >&2
      exit 1
    fi
    awk '/^TIME / { printf "%.2f\n", $2 + $3 }' "$work/run.time"
  done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# ratio LABEL DIR ERROR_RATE: one line per thread count.
ratio() {
  local label=$1 dir=$2 t dozo hap
  simulate "$dir" "$3"
  for t in 1 "$threads"; do
    dozo=$(cpu "$dir" "$t" --algo DOzoduduvodu --tumor_sample TUMOR --normal_sample NORMAL)
    hap=$(cpu "$dir" "$t" --algo Haplotyper)
    awk -v l="$label" -v t="$t" -v d="$dozo" -v h="$hap" 'BEGIN {
      printf "%s, -t %d: DOzoduduvodu CPU %.2f s, Haplotyper CPU %.2f s, ratio %.2f\n", l, t, d, h,
             (h > 0 ? d / h : 0) }'
  done
}

ratio "pair with 0.1-0.4 % errors" "$simLow" 0.001-0.004
ratio "pair with 0.2-1 % errors" "$sim" 0.002-0.01
exit $status
