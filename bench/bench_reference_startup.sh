#!/usr/bin/env bash
# The cost of a start against references of many contigs: AlignmentStat over one read on the
# first contig (--interval c1:1-100), so that the run itself reads next to nothing, on references
# of 3,000 contigs of 10 kb, 100,000 of 1 kb and 1,000,000 of 100 bases, each with a BAM of their
# dictionary. A start should cost the same whatever the number of contigs the run does not read:
# the FASTA file is checked against its .fai where its bases are read. Prints the median and best
# wall time and the median user and system CPU of RUNS runs (after one more), with the file's
# pages in memory (warm) and dropped from the page cache before each run (cold, through
# posix_fadvise on the FASTA file alone); with OTHER_DRIVER (another build's driver, such as one
# from before a change), the same for it, the two run in turn.
# Usage: bench/bench_reference_startup.sh [BUILD_DIR] [RUNS] [OTHER_DRIVER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
other=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_reference() {  # DIR CONTIGS LENGTH
  mkdir -p "$1"
  python3 - "$1/ref.fa" "$2" "$3" <<'PY'
import sys
path, contigs, length = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
full, rest = divmod(length, 60)
body = ("ACGT" * 15 + "\n") * full + (("ACGT" * 15)[:rest] + "\n" if rest else "")
with open(path, "w") as f:
    for i in range(1, contigs + 1):
        f.write(">c%d\n%s" % (i, body))
PY
  samtools faidx "$1/ref.fa"
  {
    printf '@HD\tVN:1.6\tSO:coordinate\n'
    awk '{ printf "@SQ\tSN:%s\tLN:%s\n", $1, $2 }' "$1/ref.fa.fai"
    printf '@RG\tID:rg\tSM:s\n'
    printf 'r1\t0\tc1\t1\t60\t48M\t*\t0\t0\t%s\t%s\tRG:Z:rg\n' ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT \
      IIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII
  } | samtools view -b -o "$1/reads.bam" -
  samtools index "$1/reads.bam"
}

echo "load $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) processors; median of $runs runs"
printf "%-10s %-5s %-6s %8s %8s %8s %8s\n" contigs cache build wall_s best_s user_s sys_s
for spec in 3000:10000 100000:1000 1000000:100; do
  contigs=${spec%%:*}
  d=$work/ref$contigs
  make_reference "$d" "$contigs" "${spec##*:}"
  python3 - "$d" "$contigs" "$runs" "$work/a.txt" "$build/driver" $other <<'PY'
import os, statistics, sys, time

d, contigs, runs, out, drivers = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5:]
null = os.open(os.devnull, os.O_WRONLY)

def once(driver, cold):
    if cold:
        fd = os.open(d + "/ref.fa", os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
    argv = [driver, "-t", "1", "-r", d + "/ref.fa", "-i", d + "/reads.bam", "--interval", "c1:1-100",
            "--algo", "AlignmentStat", out]
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.dup2(null, 1)
        os.dup2(null, 2)
        try:
            os.execv(driver, argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(driver + " failed on " + d)
    return wall, usage.ru_utime, usage.ru_stime

for cold in (False, True):
    rows = {driver: [] for driver in drivers}
    for driver in drivers:
        once(driver, cold)
    for _ in range(runs):
        for driver in drivers:  # in turn, so that a drift of the machine touches both
            rows[driver].append(once(driver, cold))
    for k, driver in enumerate(drivers):
        wall, user, system = zip(*rows[driver])
        print(f"{contigs:<10} {'cold' if cold else 'warm':<5} {'this' if k == 0 else 'other':<6} "
              f"{statistics.median(wall):8.2f} {min(wall):8.2f} {statistics.median(user):8.2f} "
              f"{statistics.median(system):8.2f}")
PY
  rm -rf "$d"
done
