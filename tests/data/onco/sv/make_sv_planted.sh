#!/usr/bin/env bash
# Plants structural variants into a reference and simulates a normal individual and a tumour made
# of it (fixed seeds: every run gives the same files).
#   normal.bam  sample N, 2 x 150 reads at about 30x: germline events, heterozygous or homozygous
#   tumor.bam   sample T at about 60x: the same individual, and clones carrying the somatic events
#               (allele fractions 0.5, 0.25 and 0.2)
#   truth.tsv   kind (germline / somatic), type, contig, first and last affected base (1-based),
#               zygosity or allele fraction; an INS row also gives its length (POS = END = the base
#               before it), a TRA row the partner contig and its last base before the join (the
#               translocation is balanced: A:1-a joins B:b+1-, and B:1-b joins A:a+1-)
# EVENTS "sv1" plants deletions, inversions and tandem duplications; "all" adds translocations
# between two contigs (ends more than 2 kb apart) and novel-sequence insertions, clonal somatic
# or homozygous germline, some of them at round coordinates and, in the large set, within 500
# bases of the 1,000,000-base clustering chunk edges (a one-contig reference is then cut in two).
# Sizes: "small" plants a handful of 300 bp - 5 kb events on the first two contigs (the CI set,
# about 15 s); "large" plants 30 events of 300 bp - 50 kb over the whole reference (minutes).
# ERROR is dwgsim's per-base error rate (default 0.002). The caller joins breakpoints only when
# their junction sequences, each taken from one read, agree base for base, so the CI set uses
# error-free reads to check the calls themselves; benchmarks use realistic rates.
# Usage: make_sv_planted.sh REF.fa[.gz] OUT small|large [ERROR] [sv1|all]
set -euo pipefail
ref=$1; out=$2; size=$3; err=${4:-0.002}; kinds=${5:-sv1}
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$ref" "$tmp" "$size" "$kinds" <<'PY'
import gzip, random, sys
refPath, tmp, size, kinds = sys.argv[1:5]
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

# Events: (kind, type, contig, start, end, who, extra): start/end 1-based inclusive; who says
# which haplotypes carry it: germline "het" (h0) or "hom" (h0 and h1); somatic clone "c1" (on h0,
# all tumour cells: AF 0.5), "c2" (h1 in half the cells: 0.25) or "c3" (h1 in 40 %: 0.2). extra is
# an insertion's length, or a translocation's (partner contig, partner's last base before the join).
events = []
if kinds == "all" and size == "large" and len(order) == 1:
    # Translocations need two contigs: the one contig is cut in two.
    whole = seqs.pop(order[0])
    half = len(whole) // 2
    order = [order[0].split("|")[0] + "_1", order[0].split("|")[0] + "_2"]
    seqs = {order[0]: whole[:half], order[1]: whole[half:]}
if size == "small":
    contigs = order[:2]
    events = [
        ("germline", "DEL", contigs[0], 5137, 6036, "het", None),
        ("germline", "INV", contigs[1], 5213, 6712, "hom", None),
        ("germline", "DUP", contigs[1], 15071, 15770, "het", None),
        ("somatic", "DEL", contigs[0], 20343, 22142, "c1", None),
        ("somatic", "DUP", contigs[0], 30411, 31010, "c2", None),
        ("somatic", "INV", contigs[0], 40177, 42676, "c1", None),
        ("somatic", "DEL", contigs[1], 25261, 25610, "c3", None),
        ("somatic", "INV", contigs[1], 32089, 36088, "c2", None),
    ]
    if kinds == "all":
        events += [
            ("somatic", "INS", contigs[0], 13000, 13000, "c1", 700),
            ("somatic", "TRA", contigs[0], 48000, 48000, "c1", (contigs[1], 11000)),
            ("germline", "INS", contigs[1], 20000, 20000, "hom", 1500),
            ("germline", "TRA", contigs[0], 55000, 55000, "hom", (contigs[1], 29000)),
        ]
else:
    rng = random.Random(20261213)
    contigs = order
    taken = []
    if kinds == "all":
        # At the clustering chunk edges (1,000,000 bases), and at a round coordinate; apart from
        # one another, like every other event.
        c0, c1 = contigs[0], contigs[-1]
        fixed = [("somatic", "TRA", c0, 1000300, 1000300, "c1", (c1, 1500000)),
                 ("somatic", "DEL", c0, 1999801, 2001300, "c1", None),
                 ("germline", "INV", c1, 999701, 1000700, "hom", None),
                 ("somatic", "INS", c1, 2000300, 2000300, "c1", 2000),
                 ("germline", "INS", c0, 3000, 3000, "hom", 400)]
        events += fixed
        for ev in fixed:
            spans = [(ev[2], ev[3], ev[4])] + ([(ev[6][0], ev[6][1], ev[6][1])] if ev[1] == "TRA" else [])
            for c, s, e in spans:
                assert all(c != t[0] or e + 2000 < t[1] or s > t[2] + 2000 for t in taken), (c, s, e)
                taken.append((c, s, e))
    def place(length):
        while True:
            c = contigs[0] if len(contigs) == 1 else rng.choice(contigs)
            L = len(seqs[c])
            if L < length + 20000: continue
            s = rng.randint(5000, L - length - 5000)
            e = s + length - 1
            # Apart from every other event and free of N.
            if all(c != t[0] or e + 2000 < t[1] or s > t[2] + 2000 for t in taken) and "N" not in seqs[c][s - 200:e + 200]:
                taken.append((c, s, e))
                return c, s, e
    types = ["DEL", "INV", "DUP"]
    for i in range(30):
        kind = "germline" if i % 5 in (0, 1) else "somatic"
        who = ["het", "hom"][i % 2] if kind == "germline" else ["c1", "c2", "c3"][i % 3]
        length = int(round(300 * (50000 / 300) ** rng.random()))
        c, s, e = place(length)
        events.append((kind, types[i % 3], c, s, e, who, None))
    if kinds == "all":
        for i in range(8):
            kind, who = ("somatic", "c1") if i % 2 == 0 else ("germline", "hom")
            length = int(round(300 * (50000 / 300) ** rng.random()))
            c, s, e = place(1)
            events.append((kind, "INS", c, s, s, who, length))
        for i in range(4):
            kind, who = ("somatic", "c1") if i % 2 == 0 else ("germline", "hom")
            while True:
                c, s, e = place(1)
                c2, s2, e2 = place(1)
                if c2 != c and abs(s2 - s) > 2000: break
                taken.pop(); taken.pop()
            events.append((kind, "TRA", c, s, s, who, (c2, s2)))
events.sort(key=lambda t: (order.index(t[2]), t[3]))
ins_rng = random.Random(97)
novel = {i: "".join(ins_rng.choice("ACGT") for _ in range(ev[6])) for i, ev in enumerate(events) if ev[1] == "INS"}

def haplotype(path, carriers):
    # Each haplotype contig is a list of pieces, (contig, start, end, reversed) of the reference
    # (0-based, half open) or novel sequence; every event cuts the pieces at its breakpoints and
    # rearranges them, so events on different contigs (translocations) compose.
    mine = [(i, ev) for i, ev in enumerate(events) if ev[5] in carriers]
    cuts = {c: {0, len(seqs[c])} for c in contigs}
    for i, (kind, typ, c, s, e, who, extra) in mine:
        if typ in ("DEL", "INV", "DUP"): cuts[c] |= {s - 1, e}
        else: cuts[c].add(s)
        if typ == "TRA": cuts[extra[0]].add(extra[1])
    hap = {}
    for c in contigs:
        p = sorted(cuts[c])
        hap[c] = [(c, p[k], p[k + 1], False) for k in range(len(p) - 1)]
    def where(c, start):
        for h, pieces in hap.items():
            for k, piece in enumerate(pieces):
                if piece[0] == c and piece[1] == start and not piece[3]: return h, k
        raise SystemExit("no piece at %s:%d" % (c, start))
    for i, (kind, typ, c, s, e, who, extra) in mine:
        if typ == "TRA":
            (h1, k1), (h2, k2) = where(c, s), where(extra[0], extra[1])
            hap[h1], hap[h2] = hap[h1][:k1] + hap[h2][k2:], hap[h2][:k2] + hap[h1][k1:]
            continue
        h, k = where(c, s if typ == "INS" else s - 1)
        if typ == "DEL": del hap[h][k]
        elif typ == "INV": hap[h][k] = hap[h][k][:3] + (True,)
        elif typ == "DUP": hap[h].insert(k + 1, hap[h][k])
        else: hap[h].insert(k, novel[i])
    with open(path, "w") as f:
        for c in contigs:
            parts = []
            for piece in hap[c]:
                if isinstance(piece, str): parts.append(piece)
                else:
                    t = seqs[piece[0]][piece[1]:piece[2]]
                    parts.append(rc(t) if piece[3] else t)
            s = "".join(parts)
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
    for kind, typ, c, s, e, who, extra in events:
        more = "" if extra is None else "\t%d" % extra if typ == "INS" else "\t%s\t%d" % extra
        f.write("%s\t%s\t%s\t%d\t%d\t%s%s\n" % (kind, typ, c, s, e, af[who], more))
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
