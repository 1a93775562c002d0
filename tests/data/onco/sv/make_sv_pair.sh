#!/usr/bin/env bash
# Simulates a tumour / normal pair with structural variants over ../../ref.fa into OUT (fixed
# seeds, so every run gives the same files):
#   tumor.bam   sample TUMOR: one haplotype carries a 1.8 kb deletion (chr1:20038-21837), a 2 kb
#               inversion (chr1:35062-37061) and a translocation joining chr1:1-50083 to
#               chr2:20030-40000 (and chr2:1-20029 to chr1:50084-60000); both carry nothing else
#               but the shared deletion
#   normal.bam  sample NORMAL: the shared 1.5 kb deletion (chr1:8042-9541) on one haplotype
#   truth.txt   contig, 1-based breakpoint, kind (tumour-only ones and the shared one)
# dwgsim read pairs (100 bases, 350 +- 30 insert, about 30x per sample), bwa mem.
# Usage: make_sv_pair.sh OUT      (about 20 s)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$here/../../ref.fa" "$tmp" <<'PY'
import sys
refPath, tmp = sys.argv[1], sys.argv[2]
seqs, name = {}, None
for line in open(refPath):
    if line.startswith(">"):
        name = line[1:].split()[0]; seqs[name] = []
    else:
        seqs[name].append(line.strip())
seqs = {k: "".join(v) for k, v in seqs.items()}
c1, c2 = seqs["chr1"], seqs["chr2"]
comp = {"A": "T", "C": "G", "G": "C", "T": "A", "N": "N"}
def revcomp(s):
    return "".join(comp.get(b, "N") for b in reversed(s))
shared = c1[:8041] + c1[9541:]
def write(path, contigs):
    with open(path, "w") as f:
        for n, s in contigs:
            f.write(">%s\n%s\n" % (n, s))
# The tumour's rearranged haplotype (the shared deletion is on the other one).
t1 = c1[:20037] + c1[21837:35061] + revcomp(c1[35061:37061]) + c1[37061:50083]
write(tmp + "/tumor_h0.fa", [("a", t1 + c2[20029:]), ("b", c2[:20029] + c1[50083:])])
write(tmp + "/tumor_h1.fa", [("chr1", shared), ("chr2", c2)])
write(tmp + "/normal_h0.fa", [("chr1", c1), ("chr2", c2)])
write(tmp + "/normal_h1.fa", [("chr1", shared), ("chr2", c2)])
with open("truth.txt", "w") as f:
    # Positions of the last base before and the first base after each junction (1-based).
    f.write("chr1\t20037\tdeletion\nchr1\t21838\tdeletion\nchr1\t35061\tinversion\nchr1\t37062\tinversion\n"
            "chr1\t50083\ttranslocation\nchr2\t20030\ttranslocation\nchr1\t8041\tshared\nchr1\t9542\tshared\n")
PY
bwa index "$here/../../ref.fa" -p "$tmp/ref" 2>/dev/null
seed=11
for s in tumor normal; do
  for h in 0 1; do
    dwgsim -z $seed -N 7500 -1 100 -2 100 -d 350 -s 30 -e 0.002 -E 0.002 -r 0 -R 0 -y 0 \
      "$tmp/${s}_h$h.fa" "$tmp/${s}_h$h" >/dev/null 2>&1
    seed=$((seed + 1))
    for m in 1 2; do
      zcat "$tmp/${s}_h$h.bwa.read$m.fastq.gz" | awk -v p="${s:0:1}h${h}_" 'NR % 4 == 1 {sub(/^@/, "@" p)} {print}' \
        >> "$tmp/${s}_$m.fq"
    done
  done
  S=$(echo "$s" | tr a-z A-Z)
  bwa mem -t 4 -v 1 -R "@RG\tID:$s\tSM:$S" "$tmp/ref" "$tmp/${s}_1.fq" "$tmp/${s}_2.fq" 2>/dev/null |
    samtools sort -@2 -o "$s.bam" - 2>/dev/null
  samtools index "$s.bam"
done
