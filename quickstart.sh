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

echo "== driver usage (written to $out/usage.txt)"
"$driver" 2> "$out/usage.txt"
cat "$out/usage.txt"

echo
echo "The driver has no traversal algorithms yet; the example data are in tests/data"
echo "(ref.fa with its .fai, sample.bam with its .bai). Outputs are under $out/."
