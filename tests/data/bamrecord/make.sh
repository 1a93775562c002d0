#!/bin/sh
# Rebuilds the BAM fixture of the record tests from records.sam and the reference view that the
# tests compare against. Needs samtools on PATH.
set -eu
cd "$(dirname "$0")"
samtools view --no-PG -b -o records.bam records.sam
samtools view --no-PG records.bam > records.view.txt
