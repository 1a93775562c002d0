#!/usr/bin/env bash
# The cost of a run's outputs themselves: OUTPUTS ReadWriter copies of a few hundred reads (each
# with its index) and as many AlignmentStat tables, in one directory beside FILLER other files,
# written by one driver run; beside samtools copying and indexing the same reads OUTPUTS times in
# one shell. The set-up checks and the commit (staging, locks, the check against the index of
# other data, the moves) scale with the outputs and the directory, not with the reads. Prints the
# wall time of each side (median of RUNS) and the driver's as a multiple of samtools'.
# Usage: bench/bench_many_outputs.sh [BUILD_DIR] [RUNS] [OUTPUTS] [FILLER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-7}
outputs=${3:-40}
filler=${4:-400}
data=$root/tests/data
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/o"
for ((i = 0; i < filler; i++)); do echo x > "$work/o/other$i.txt"; done
samtools view -b -o "$work/in.bam" "$data/sample.bam" chr1:1-300
samtools index "$work/in.bam"
drv="$build/driver -t 1 -r $data/ref.fa -i $work/in.bam"
sam=""
for ((i = 0; i < outputs; i++)); do
  drv+=" --algo ReadWriter $work/o/r$i.bam --algo AlignmentStat $work/o/a$i.txt"
  sam+="samtools view -b -o $work/o/s$i.bam $work/in.bam && samtools index $work/o/s$i.bam && "
done
sam+="true"

# The median wall time of RUNS runs of a shell command, in seconds.
median() {
  local i t times=()
  for ((i = 0; i < runs; i++)); do
    t=$( { TIMEFORMAT=%R; time bash -c "$1" >/dev/null 2>&1; } 2>&1 | tail -1)
    times+=("$t")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

d=$(median "$drv")
s=$(median "$sam")
echo "load $(cut -d' ' -f1-3 /proc/loadavg); $outputs outputs of each kind beside $filler files; median of $runs"
awk -v d="$d" -v s="$s" 'BEGIN { printf "driver %.3f s   samtools %.3f s   ratio %.2f\n", d, s, (s > 0 ? d / s : 0) }'
