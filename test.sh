#!/usr/bin/env bash
# Builds everything and runs every test: the Release build (unit and integration tests), then
# the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)

scripts/setup.sh build -DCMAKE_BUILD_TYPE=Release
tests/data/make_fixtures.sh --check
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

if [ "${KORV_SKIP_SANITIZE:-0}" != "1" ]; then
  scripts/setup.sh build-asan -DCMAKE_BUILD_TYPE=Release -DKORV_SANITIZE=ON -DKORV_BENCH=OFF -DKORV_INTEGRATION=OFF
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j "$jobs" --timeout 900)
fi
echo "all tests passed"
