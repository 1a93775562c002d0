#!/usr/bin/env bash
# Set-up cost of many regions: wall time of a driver run (ReadWriter over a BAM without reads)
# whose --interval names N regions, N from 100 to 100,000, given as a BED file, a Picard-style
# interval list, a file of region strings and a comma-separated list on the command line (up to
# the kernel's 128 KiB limit on one argument, about 5,000 regions). Time per region should stay
# flat as N grows. Median and best of RUNS runs.
# Usage: bench/bench_intervals.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) processors; $runs runs each"
python3 - "$build/driver" "$runs" "$work" <<'PY'
import os, random, statistics, subprocess, sys, time

driver, runs, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
contigs = [(f"chr{i}", 1_000_000) for i in range(1, 5)]
random.seed(1)
with open(f"{work}/ref.fa", "w") as fa:
    for name, length in contigs:
        fa.write(f">{name}\n")
        seq = "".join(random.choice("ACGT") for _ in range(length))
        fa.write("\n".join(seq[i:i + 60] for i in range(0, length, 60)) + "\n")
subprocess.run(["samtools", "faidx", f"{work}/ref.fa"], check=True)
header = "@HD\tVN:1.6\tSO:coordinate\n" + "".join(f"@SQ\tSN:{n}\tLN:{l}\n" for n, l in contigs)
with open(f"{work}/empty.sam", "w") as f:
    f.write(header + "@RG\tID:rg\tSM:s\n")
subprocess.run(["samtools", "view", "-b", "-o", f"{work}/empty.bam", f"{work}/empty.sam"], check=True)
subprocess.run(["samtools", "index", f"{work}/empty.bam"], check=True)

def targets(n):
    """n targets of 10 bases, 40 apart, over the contigs in order: none touches another."""
    per = -(-n // len(contigs))
    return [(contigs[k // per][0], (k % per) * 40, (k % per) * 40 + 10) for k in range(n)]

def write(form, n):
    path = f"{work}/{form}_{n}"
    with open(path, "w") as f:
        if form == "bed":
            f.writelines(f"{c}\t{s}\t{e}\n" for c, s, e in targets(n))
        elif form == "picard":
            f.write(header)
            f.writelines(f"{c}\t{s + 1}\t{e}\t+\tt{k}\n" for k, (c, s, e) in enumerate(targets(n)))
        else:
            f.writelines(f"{c}:{s + 1}-{e}\n" for c, s, e in targets(n))
    return path

def once(interval):
    argv = [driver, "-t", "2", "-r", f"{work}/ref.fa", "-i", f"{work}/empty.bam", "--interval", interval,
            "--algo", "ReadWriter", f"{work}/out.bam"]
    start = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit(f"driver failed:\n{r.stderr.decode()[-2000:]}")
    return wall * 1000

print(f"{'form':<10} {'regions':>8} {'median ms':>10} {'best ms':>8} {'us/region':>10}")
for form in ("bed", "picard", "regions", "list"):
    for n in (100, 1000, 10000, 100000):
        if form == "list":
            text = ",".join(f"{c}:{s + 1}-{e}" for c, s, e in targets(n))
            if len(text) >= 128 * 1024:
                continue
            interval = text
        else:
            interval = write(form, n)
        walls = [once(interval) for _ in range(runs)]
        med = statistics.median(walls)
        print(f"{form:<10} {n:>8} {med:>10.1f} {min(walls):>8.1f} {1000 * med / n:>10.2f}")
PY
