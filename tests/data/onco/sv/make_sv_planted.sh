#!/usr/bin/env bash
# Plants deletions, inversions and tandem duplications into a reference and simulates a normal
# individual and a tumour made of it (fixed seeds: every run gives the same files).
#   normal.bam  sample N, 2 x 150 reads at about 30x: germline events, heterozygous or homozygous
#   tumor.bam   sample T at about 60x: the same individual, and clones carrying the somatic events
#               (allele fractions 0.5, 0.25 and 0.2)
#   truth.tsv   kind (germline / somatic), type, contig, first and last affected base (1-based),
#               zygosity or allele fraction
# Sizes: "small" plants a handful of 300 bp - 5 kb events on the first two contigs (the CI set,
# about 15 s); "large" plants 30 events of 300 bp - 50 kb over the whole reference (minutes).
# ERROR is dwgsim's per-base error rate (default 0.002). The caller joins breakpoints only when
# their junction sequences, each taken from one read, agree base for base, so the CI set uses
# error-free reads to check the calls themselves; benchmarks use realistic rates.
# Usage: make_sv_planted.sh REF.fa[.gz] OUT small|large [ERROR]
set -euo pipefail
ref=$1; out=$2; size=$3; err=${4:-0.002}
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$ref" "$tmp" "$size" <<'PY'
import gzip, random, sys
refPath, tmp, size = sys.argv[1:4]
opener = gzip.open if refPath.endswith(".gz") else open
seqs, order, name = {}, [], None
with opener(refPath, "rt") as f:
    for line in f:
        if line.startswith(">"):
            name = line[1:].split()[0]; order.append(name); seqs[name] = []
        else:
            seqs[name].append(line.strip().upper())
seqs = {k: "".join(v) for k, v in seqs.items()}
comp = str.maketrans("ACGTN", "TGCAN")
def rc(s): return s.translate(comp)[::-1]

# Events: (kind, type, contig, start, end, who): start/end 1-based inclusive; who says which
# haplotypes carry it: germline "het" (h0) or "hom" (h0 and h1); somatic clone "c1" (on h0, all
# tumour cells: AF 0.5), "c2" (h1 in half the cells: 0.25) or "c3" (h1 in 40 %: 0.2).
events = []
if size == "small":
    contigs = order[:2]
    events = [
        ("germline", "DEL", contigs[0], 5137, 6036, "het"),
        ("germline", "INV", contigs[1], 5213, 6712, "hom"),
        ("germline", "DUP", contigs[1], 15071, 15770, "het"),
        ("somatic", "DEL", contigs[0], 20343, 22142, "c1"),
        ("somatic", "DUP", contigs[0], 30411, 31010, "c2"),
        ("somatic", "INV", contigs[0], 40177, 42676, "c1"),
        ("somatic", "DEL", contigs[1], 25261, 25610, "c3"),
        ("somatic", "INV", contigs[1], 32089, 36088, "c2"),
    ]
else:
    rng = random.Random(20261213)
    contigs = order
    taken = []
    types = ["DEL", "INV", "DUP"]
    for i in range(30):
        kind = "germline" if i % 5 in (0, 1) else "somatic"
        who = ["het", "hom"][i % 2] if kind == "germline" else ["c1", "c2", "c3"][i % 3]
        length = int(round(300 * (50000 / 300) ** rng.random()))
        while True:
            c = contigs[0] if len(contigs) == 1 else rng.choice(contigs)
            L = len(seqs[c])
            if L < length + 20000: continue
            s = rng.randint(5000, L - length - 5000)
            e = s + length - 1
            # Apart from every other event and free of N.
            if all(c != t[0] or e + 2000 < t[1] or s > t[2] + 2000 for t in taken) and "N" not in seqs[c][s - 200:e + 200]:
                break
        taken.append((c, s, e))
        events.append((kind, types[i % 3], c, s, e, who))
events.sort(key=lambda t: (order.index(t[2]), t[3]))

def apply(seq, evs):
    # From the right, so that earlier coordinates stay valid.
    for kind, typ, c, s, e, who in sorted(evs, key=lambda t: -t[3]):
        a, b = s - 1, e
        if typ == "DEL": seq = seq[:a] + seq[b:]
        elif typ == "INV": seq = seq[:a] + rc(seq[a:b]) + seq[b:]
        else: seq = seq[:b] + seq[a:b] + seq[b:]
    return seq

def haplotype(path, carriers):
    with open(path, "w") as f:
        for c in contigs:
            s = apply(seqs[c], [ev for ev in events if ev[2] == c and ev[5] in carriers])
            f.write(">%s\n" % c)
            for i in range(0, len(s), 60): f.write(s[i:i + 60] + "\n")

haplotype(tmp + "/h0.fa", {"het", "hom"})
haplotype(tmp + "/h1.fa", {"hom"})
haplotype(tmp + "/t0.fa", {"het", "hom", "c1"})
haplotype(tmp + "/t2.fa", {"hom", "c2"})
haplotype(tmp + "/t3.fa", {"hom", "c3"})
total = sum(len(seqs[c]) for c in contigs)
# Read pairs per source: coverage x length / 300 bases per pair.
with open(tmp + "/sources.txt", "w") as f:
    for src, sample, cov in [("h0", "normal", 15), ("h1", "normal", 15), ("t0", "tumor", 30), ("t2", "tumor", 15),
                             ("t3", "tumor", 12), ("h1", "tumor", 3)]:
        f.write("%s %s %d\n" % (src, sample, cov * total // 300))
with open("truth.tsv", "w") as f:
    af = {"het": "het", "hom": "hom", "c1": "0.5", "c2": "0.25", "c3": "0.2"}
    for kind, typ, c, s, e, who in events:
        f.write("%s\t%s\t%s\t%d\t%d\t%s\n" % (kind, typ, c, s, e, af[who]))
with open(tmp + "/ref.fa", "w") as f:
    for c in contigs:
        f.write(">%s\n" % c)
        for i in range(0, len(seqs[c]), 60): f.write(seqs[c][i:i + 60] + "\n")
PY
cp "$tmp/ref.fa" ref.fa
samtools faidx ref.fa
bwa index ref.fa 2>/dev/null
seed=31
n=0
while read -r src sample pairs; do
  dwgsim -z $seed -N "$pairs" -1 150 -2 150 -d 400 -s 40 -e "$err" -E "$err" -r 0 -R 0 -y 0 \
    "$tmp/$src.fa" "$tmp/s$n" >/dev/null 2>&1
  for m in 1 2; do
    zcat "$tmp/s$n.bwa.read$m.fastq.gz" | awk -v p="s${n}_" 'NR % 4 == 1 {sub(/^@/, "@" p)} {print}' \
      >> "$tmp/${sample}_$m.fq"
  done
  seed=$((seed + 1)); n=$((n + 1))
done < "$tmp/sources.txt"
for s in normal tumor; do
  S=$(echo "${s:0:1}" | tr a-z A-Z)
  bwa mem -t 4 -v 1 -R "@RG\tID:$s\tSM:$S" ref.fa "$tmp/${s}_1.fq" "$tmp/${s}_2.fq" 2>/dev/null |
    samtools sort -@2 -o "$s.bam" - 2>/dev/null
  samtools index "$s.bam"
done
