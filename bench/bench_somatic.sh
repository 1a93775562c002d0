#!/usr/bin/env bash
# Times the haplotype-based somatic caller DOzoduduvodu on the simulated tumour / normal pair of
# tests/data/onco/simulate_pair.sh over one long interval, with the default shards and with
# small shards, beside Haplotyper on the same two BAMs: wall time, user CPU, CPU divided by the
# thread count, and the machine's load average before and after each run (the figures mean
# little on a busy machine without it).
# Usage: [THREADS=8] [INTERVAL=chr1:1-500000] bench/bench_somatic.sh [BUILD_DIR] [SIM_DIR]
#   (SIM_DIR is simulated when it is empty)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
threads=${THREADS:-8}
interval=${INTERVAL:-chr1:1-500000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sim=${2:-$work/sim}
[ -s "$sim/tumor.bam" ] || "$root/tests/data/onco/simulate_pair.sh" "$sim" 4 >/dev/null
inputs=(-r "$sim/ref.fa" -i "$sim/tumor.bam" -i "$sim/normal.bam" --interval "$interval")
samples=(--tumor_sample TUMOR --normal_sample NORMAL)

load() { cut -d' ' -f1 /proc/loadavg; }

# run NAME DRIVER_OPTIONS... -- ALGO_ARGS...: one timed run, one line of figures.
run() {
  local name=$1 before
  shift
  local driverOptions=()
  while [ "$1" != "--" ]; do driverOptions+=("$1"); shift; done
  shift
  before=$(load)
  /usr/bin/time -f "TIME %e %U %S" "$build/driver" -t "$threads" "${driverOptions[@]}" "${inputs[@]}" "$@" \
    2>"$work/$name.log" >/dev/null
  awk -v name="$name" -v t="$threads" -v l0="$before" -v l1="$(load)" '/^TIME / {
      printf "%-34s wall %7.1f s  user %7.1f s  sys %5.1f s  CPU/%d %6.1f s  wall/(CPU/%d) %4.2f  load %s -> %s\n",
             name, $2, $3, $4, t, $3 / t, t, ($3 > 0 ? $2 / ($3 / t) : 0), l0, l1 }' "$work/$name.log"
}

echo "interval $interval, $threads threads, $(nproc) processors"
run "DOzoduduvodu, default shards" -- --algo DOzoduduvodu "${samples[@]}" "$work/dozo.vcf.gz"
run "DOzoduduvodu, --shard_param 50000" --shard_param 50000 -- --algo DOzoduduvodu "${samples[@]}" \
  "$work/dozo_s.vcf.gz"
run "Pairvex small variants" -- --algo Pairvex "${samples[@]}" --snv_indel_only "$work/novo.vcf.gz"
run "Haplotyper, same two BAMs" -- --algo Haplotyper "$work/hap.vcf.gz"
echo "DOzoduduvodu records: $(bcftools view -H "$work/dozo.vcf.gz" | wc -l)"
