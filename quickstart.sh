#!/usr/bin/env bash
# Builds the driver (installing missing Debian packages) and runs it on the bundled example data.
set -euo pipefail
cd "$(dirname "$0")"

scripts/setup.sh build -DCMAKE_BUILD_TYPE=Release
tests/data/make_fixtures.sh --check

out=out/quickstart
mkdir -p "$out"
driver=build/driver

echo "== driver version"
"$driver" --version

echo "== ReadWriter: copy the example reads into a new BAM with its index"
"$driver" -t "$(nproc)" -r tests/data/ref.fa -i tests/data/sample.bam \
  --algo ReadWriter "$out/sample.copy.bam" 2> "$out/readwriter.log"
samtools quickcheck "$out/sample.copy.bam"
echo "wrote $out/sample.copy.bam and $out/sample.copy.bam.bai (run log: $out/readwriter.log)"
samtools idxstats "$out/sample.copy.bam"
