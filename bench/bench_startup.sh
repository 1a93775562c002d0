#!/usr/bin/env bash
# Start-up cost of the driver (every module's static initialisers, the registries and tables)
# beside samtools: wall time and peak resident memory of `driver --version`, `driver --help`
# and `samtools --version`, each run directly (no shell in between), median and best of RUNS.
# Usage: bench/bench_startup.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-50}
echo "load $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) processors; $runs runs each"
python3 - "$build/driver" "$runs" <<'PY'
import os, statistics, sys, time

driver, runs = sys.argv[1], int(sys.argv[2])
cases = [("driver --version", [driver, "--version"]),
         ("driver --help", [driver, "--help"]),
         ("samtools --version", ["samtools", "--version"])]
null = os.open(os.devnull, os.O_WRONLY)

def once(argv):
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.dup2(null, 1)
        os.dup2(null, 2)
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed")
    return wall * 1000, usage.ru_maxrss

print(f"{'command':<20} {'median ms':>10} {'best ms':>8} {'peak RSS KiB':>13}")
for label, argv in cases:
    once(argv)  # warm the page cache
    walls, rss = zip(*(once(argv) for _ in range(runs)))
    print(f"{label:<20} {statistics.median(walls):>10.2f} {min(walls):>8.2f} {max(rss):>13}")
PY
