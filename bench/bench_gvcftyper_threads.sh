#!/usr/bin/env bash
# Processor time and wall time of joint genotyping against the thread count and the number of
# inputs: GVCFtyper over the first N of 200 gVCFs (Haplotyper's own, each from a half of the
# simulated 30x reads of tests/data/make_deep_sim.sh over one 120 kb region) at -t 1, 2 and 8,
# beside a build to compare with (BASE_BUILD, optional) and bcftools merge -m all -g of the same
# files. Each row: the wall and processor (user + system) seconds of each, and the processor time
# over that of -t 1 of the same build. Checks that the records are the same at every thread
# count and in both builds.
# With CONTIG=LENGTH the gVCFs lie on a chrA of that length (the reference padded past its
# 300 kb), so that their records end early on the contig as a region's or a panel's do; PIECES
# lists the --shard_param piece sizes to run at (the driver's default when empty), and AFTER=1
# adds rows restricted to the stretch after the records (--interval, bcftools merge -r), where
# every piece holds none. SPAN=BASES keeps only the records of the first BASES of chrA (a small
# gVCF, whose index folds into a chunk or two). BCFTOOLS=0 leaves bcftools out (its column shows
# "-"), for series of many rows where only the two builds are compared.
# Usage: [REPEAT=n] [COUNTS="40 80 200"] [THREADS="1 2 8"] [CONTIG=2500000] [SPAN=30000] \
#        [PIECES="1000000 3000"] [AFTER=1] [BCFTOOLS=0] \
#        bench/bench_gvcftyper_threads.sh [BUILD_DIR] [BASE_BUILD_DIR] [DATA_DIR]
#   DATA_DIR keeps the gVCFs between runs (made when missing, as many as the largest count);
#   REPEAT runs of each command keep the one with the least processor time.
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
contig=${CONTIG:-}
span=${SPAN:-}
pieces=${PIECES:-default}
after=${AFTER:-0}
bcftools=${BCFTOOLS:-1}
region=chrA:1-120000
most=0
for n in $counts; do ((n > most)) && most=$n; done
mkdir -p "$data"
[ -s "$data/deep/sim.bam.bai" ] || "$root/tests/data/make_deep_sim.sh" "$data/deep" >/dev/null
ref=$data/deep/ref.fa
for ((s = 0; s < most; s++)); do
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
records=$data
if [ -n "$contig" ]; then
  # The same records on a longer chrA: its first 300 kb are the simulated ones, the rest fixed
  # random bases; each gVCF's contig line says the new length.
  records=$data/contig$contig
  mkdir -p "$records"
  if [ ! -s "$records/ref.fa.fai" ]; then
    python3 - "$ref" "$records/ref.fa" "$contig" <<'PY'
import random, sys
src, out, length = sys.argv[1], sys.argv[2], int(sys.argv[3])
seq = "".join(l.strip() for l in open(src) if not l.startswith(">"))
rng = random.Random(7)
seq += "".join(rng.choice("ACGT") for _ in range(length - len(seq)))
with open(out, "w") as f:
    f.write(">chrA\n")
    for i in range(0, len(seq), 60):
        f.write(seq[i:i + 60] + "\n")
PY
    samtools faidx "$records/ref.fa"
  fi
  for ((s = 0; s < most; s++)); do
    [ -s "$records/S$s.g.vcf.gz.tbi" ] && continue
    zcat "$data/S$s.g.vcf.gz" | sed "s/^##contig=<ID=chrA,length=[0-9]*/##contig=<ID=chrA,length=$contig/" |
      bgzip > "$records/S$s.g.vcf.gz"
    tabix -p vcf "$records/S$s.g.vcf.gz"
  done
  ref=$records/ref.fa
fi
if [ -n "$span" ]; then
  spanDir=$records/span$span
  mkdir -p "$spanDir"
  for ((s = 0; s < most; s++)); do
    [ -s "$spanDir/S$s.g.vcf.gz.tbi" ] && continue
    bcftools view -r "chrA:1-$span" -Oz -o "$spanDir/S$s.g.vcf.gz" "$records/S$s.g.vcf.gz"
    tabix -p vcf "$spanDir/S$s.g.vcf.gz"
  done
  records=$spanDir
fi
contigLength=$(cut -f2 "$ref.fai")
lastEnd=$(zcat "$records/S0.g.vcf.gz" | grep -v '^#' | tail -1 |
  awk -F'\t' '{ e = $2; if (match($8, /END=[0-9]+/)) e = substr($8, RSTART + 4, RLENGTH - 4); print e }')
echo "region $region, gVCF records per sample: $(zcat "$records/S0.g.vcf.gz" | grep -vc '^#')," \
  "the last ending at $lastEnd on a contig of $contigLength;" \
  "machine: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg); best of $repeat"
wheres=whole
if [ "$after" = 1 ]; then wheres="whole after"; fi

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

printf '%-7s %-8s %-5s %3s | %-24s | %-24s | %-16s\n' inputs piece where -t "GVCFtyper wall cpu (xT1)" \
  "base wall cpu (xT1)" "bcftools wall cpu"
for n in $counts; do
  files=()
  for ((s = 0; s < n; s++)); do files+=("$records/S$s.g.vcf.gz"); done
  for piece in $pieces; do
    for where in $wheres; do
      opts=()
      bcfopts=()
      [ "$piece" = default ] || opts+=(--shard_param "$piece")
      if [ "$where" = after ]; then
        opts+=(--interval "chrA:$((lastEnd + 1))-$contigLength")
        bcfopts+=(-r "chrA:$((lastEnd + 1))-$contigLength")
      fi
      key=$n.$piece.$where
      for t in $threads; do
        measure "new.$key.$t" "$build/driver" -r "$ref" -t "$t" "${opts[@]}" --algo GVCFtyper \
          "$work/new.$key.$t.vcf.gz" "${files[@]}"
        if [ -n "$base" ]; then
          measure "base.$key.$t" "$base/driver" -r "$ref" -t "$t" "${opts[@]}" --algo GVCFtyper \
            "$work/base.$key.$t.vcf.gz" "${files[@]}"
        fi
        # bcftools merges two files or more.
        if ((n > 1)) && [ "$bcftools" != 0 ]; then
          measure "bcf.$key.$t" bcftools merge -m all -g "$ref" "${bcfopts[@]}" --threads "$((t - 1))" -Oz \
            -o "$work/bcf.$key.$t.vcf.gz" "${files[@]}"
        else
          echo "- -" > "$work/bcf.$key.$t.time"
        fi
        row() {  # the cell of NAME: wall, cpu and cpu over that of -t 1
          read -r w c < "$work/$1.$key.$t.time"
          read -r w1 c1 < "$work/$1.$key.${threads%% *}.time"
          awk -v w="$w" -v c="$c" -v c1="$c1" 'BEGIN { printf "%7.2fs %7.2fs (%4.2f)", w, c, (c1 > 0 ? c / c1 : 1) }'
        }
        printf '%-7s %-8s %-5s %3s | %s | %s | %s\n' "$n" "$piece" "$where" "$t" "$(row new)" \
          "$([ -n "$base" ] && row base || echo -)" \
          "$(read -r w c < "$work/bcf.$key.$t.time"; [ "$w" = - ] && echo - || printf '%7ss %7ss' "$w" "$c")"
        [ "$(body "$work/new.$key.$t.vcf.gz")" = "$(body "$work/new.$key.${threads%% *}.vcf.gz")" ] ||
          echo "DIFFERS: $n inputs, piece $piece, $where, -t $t and -t ${threads%% *}"
        if [ -n "$base" ] && [ "$(body "$work/new.$key.$t.vcf.gz")" != "$(body "$work/base.$key.$t.vcf.gz")" ]; then
          echo "DIFFERS: $n inputs, piece $piece, $where, -t $t, this build and the base"
        fi
      done
      rm -f "$work"/*."$key".*.vcf.gz*
    done
  done
done
