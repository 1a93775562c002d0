#!/usr/bin/env bash
# Processor time and wall time of joint genotyping against the thread count and the number of
# inputs: GVCFtyper over the first N of 200 gVCFs (Haplotyper's own, each from a half of the
# simulated 30x reads of tests/data/make_deep_sim.sh over one 120 kb region) at -t 1, 2 and 8,
# beside a build to compare with (BASE_BUILD, optional) and bcftools merge -m all -g of the same
# files. Each row: the wall and processor (user + system) seconds of each, and the processor time
# over that of -t 1 of the same build. Checks that the records are the same at every thread
# count and in both builds.
# Usage: [REPEAT=n] [COUNTS="40 80 200"] [THREADS="1 2 8"] \
#        bench/bench_gvcftyper_threads.sh [BUILD_DIR] [BASE_BUILD_DIR] [DATA_DIR]
#   DATA_DIR keeps the 200 gVCFs between runs (made when missing); REPEAT runs of each command
#   keep the one with the least processor time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
base=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data=${3:-$work/data}
repeat=${REPEAT:-1}
counts=${COUNTS:-"1 8 40 80 200"}
threads=${THREADS:-"1 2 8"}
region=chrA:1-120000
mkdir -p "$data"
[ -s "$data/deep/sim.bam.bai" ] || "$root/tests/data/make_deep_sim.sh" "$data/deep" >/dev/null
ref=$data/deep/ref.fa
for ((s = 0; s < 200; s++)); do
  [ -s "$data/S$s.g.vcf.gz.tbi" ] && continue
  (
    # A sample of its own name from a half of the reads, drawn with its own seed.
    samtools view -h -s "$((s + 1)).5" "$data/deep/sim.bam" "$region" |
      sed "/^@RG/s/SM:[^\t]*/SM:S$s/" | samtools view -b -o "$data/S$s.bam" -
    samtools index "$data/S$s.bam"
    "$build/driver" -t 1 -r "$ref" -i "$data/S$s.bam" --interval "$region" --algo Haplotyper --emit_mode gvcf \
      "$data/S$s.g.vcf.gz" 2>/dev/null
    rm "$data/S$s.bam" "$data/S$s.bam.bai"
  ) &
  if ((s % 3 == 2)); then wait; fi
done
wait
echo "region $region, gVCF records per sample: $(zcat "$data/S0.g.vcf.gz" | grep -vc '^#');" \
  "machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg); best of $repeat"

# measure NAME COMMAND...: wall and processor seconds of the run with the least processor time.
measure() {
  local name=$1 best=
  shift
  for ((i = 0; i < repeat; ++i)); do
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    read -r wall user sys < "$work/time"
    local cpu
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
    if [ -z "$best" ] || awk -v a="$cpu" -v b="${best#* }" 'BEGIN { exit !(a < b) }'; then best="$wall $cpu"; fi
  done
  echo "$best" > "$work/$name.time"
}
body() { zcat "$1" | grep -v '^##' | md5sum | cut -d' ' -f1; }

printf '%-7s %3s | %-24s | %-24s | %-16s\n' inputs -t "GVCFtyper wall cpu (xT1)" "base wall cpu (xT1)" "bcftools wall cpu"
for n in $counts; do
  files=()
  for ((s = 0; s < n; s++)); do files+=("$data/S$s.g.vcf.gz"); done
  for t in $threads; do
    measure "new.$n.$t" "$build/driver" -r "$ref" -t "$t" --algo GVCFtyper "$work/new.$n.$t.vcf.gz" "${files[@]}"
    if [ -n "$base" ]; then
      measure "base.$n.$t" "$base/driver" -r "$ref" -t "$t" --algo GVCFtyper "$work/base.$n.$t.vcf.gz" "${files[@]}"
    fi
    # bcftools merges two files or more.
    if ((n > 1)); then
      measure "bcf.$n.$t" bcftools merge -m all -g "$ref" --threads "$((t - 1))" -Oz -o "$work/bcf.$n.$t.vcf.gz" \
        "${files[@]}"
    else
      echo "- -" > "$work/bcf.$n.$t.time"
    fi
    row() {  # the cell of NAME: wall, cpu and cpu over that of -t 1
      read -r w c < "$work/$1.$n.$t.time"
      read -r w1 c1 < "$work/$1.$n.${threads%% *}.time"
      awk -v w="$w" -v c="$c" -v c1="$c1" 'BEGIN { printf "%7.2fs %7.2fs (%4.2f)", w, c, c / c1 }'
    }
    printf '%-7s %3s | %s | %s | %s\n' "$n" "$t" "$(row new)" "$([ -n "$base" ] && row base || echo -)" \
      "$(read -r w c < "$work/bcf.$n.$t.time"; [ "$w" = - ] && echo - || printf '%7ss %7ss' "$w" "$c")"
    [ "$(body "$work/new.$n.$t.vcf.gz")" = "$(body "$work/new.$n.${threads%% *}.vcf.gz")" ] ||
      echo "DIFFERS: $n inputs, -t $t and -t ${threads%% *}"
    if [ -n "$base" ] && [ "$(body "$work/new.$n.$t.vcf.gz")" != "$(body "$work/base.$n.$t.vcf.gz")" ]; then
      echo "DIFFERS: $n inputs, -t $t, this build and the base"
    fi
  done
  rm -f "$work"/*."$n".*.vcf.gz*
done
