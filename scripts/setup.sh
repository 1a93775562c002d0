#!/usr/bin/env bash
# Installs what the build, the tests and the workflow in workflows/ need (Debian 12, as root)
# and configures+builds: every target, or only those named by --target.
# Usage: scripts/setup.sh [--target NAME]... BUILD_DIR [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."

targets=()
while [ "${1:-}" = "--target" ]; do
  [ $# -ge 2 ] || { echo "error: --target needs a target name" >&2; exit 1; }
  targets+=(--target "$2")
  shift 2
done

PACKAGES=(g++ cmake ninja-build pkg-config zlib1g-dev libbz2-dev liblzma-dev libssl-dev
  liblapack-dev libblas-dev libboost-dev libisal-dev libcrcutil-dev libdeflate-dev
  libgtest-dev libgmock-dev libbenchmark-dev samtools bcftools tabix picard-tools libhts-dev
  default-jdk-headless bwa dwgsim delly libparasail-dev python3-parasail python3-scipy python3-sklearn graphviz qemu-user
  snakemake)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: missing packages and not root; install them with apt-get: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build="$1"; shift
cmake -S . -B "$build" -G Ninja "$@" >/dev/null
jobs=$(nproc)
cmake --build "$build" -j "$jobs" ${targets[@]+"${targets[@]}"}
