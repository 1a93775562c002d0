#!/usr/bin/env bash
# Simulates a tumour / normal pair for judging the somatic caller at scale (not run by CI; takes
# a few minutes): a random 1 Mb reference (chr1 600 kb, chr2 400 kb); a normal of ~30x from two
# haplotypes carrying germline SNPs and small indels; a tumour of ~60x mixing those haplotypes
# with five nested clones (cell fractions 1.0, 0.6, 0.3, 0.2 inside clone 1, 0.1 inside clone 3)
# that carry 160 heterozygous somatic SNVs (allele fractions 0.5, 0.3, 0.15, 0.1, 0.05 before
# contamination), plus 3 % of reads from another individual. Reads by dwgsim, aligned with
# bwa mem, sorted with samtools; every random choice has a fixed seed.
# Writes to OUTDIR: ref.fa(.fai, bwa index), normal.bam, tumor.bam (+ .bai), somatic.tsv
# (CHROM POS REF ALT AF), germline.tsv and contaminant.tsv (CHROM POS REF ALT).
# With SOMATIC_INDELS=1 the reference also carries 40 planted homopolymer runs and short tandem
# repeats, the tumour 80 somatic indels of 1-20 bases (half of them one to three units in those
# repeats), and both samples 2 % of reads with one-unit slips in every planted homopolymer, as
# PCR stutter gives; the indels are listed in somatic.tsv with the SNVs, left-aligned.
# DWGSIM_ERR sets the per-base error rate along the read (default 0.002-0.01, first to last base).
# Usage: [SOMATIC_INDELS=1] [DWGSIM_ERR=a-b] simulate_pair.sh OUTDIR [THREADS]
set -euo pipefail
out=$1; threads=${2:-4}; err=${DWGSIM_ERR:-0.002-0.01}
mkdir -p "$out"; cd "$out"
python3 - <<'PY'
import os, random
rng = random.Random(20261212)
contigs = [("chr1", 600000), ("chr2", 400000)]
ref = {}
for name, n in contigs:
    ref[name] = "".join(rng.choice("ACGT") for _ in range(n))
used = set()
# Repeats planted for the somatic indels (their own generator, so the default pair is unchanged):
# (contig, first base, unit, copies).
INDELS = os.environ.get("SOMATIC_INDELS") == "1"
rng2 = random.Random(7)
repeats = []
if INDELS:
    while len(repeats) < 40:
        c, n = rng2.choice(contigs)
        p = rng2.randrange(2000, n - 2000)
        if any((c, q) in used for q in range(p - 300, p + 300)):
            continue
        unit = rng2.choice("ACGT") if len(repeats) % 2 == 0 else "".join(rng2.choice("ACGT") for _ in range(rng2.choice([2, 3])))
        if len(unit) > 1 and unit == unit[0] * len(unit):
            continue
        copies = rng2.randint(10, 14) if len(unit) == 1 else rng2.randint(5, 8)
        text = unit * copies
        s = ref[c]
        # Flanks that do not continue the repeat.
        if s[p - 1] == unit[-1] or s[p + len(text)] == unit[0]:
            continue
        ref[c] = s[:p] + text + s[p + len(text):]
        repeats.append((c, p, unit, copies))
        used.add((c, p))
with open("ref.fa", "w") as f:
    for name, n in contigs:
        f.write(">%s\n" % name)
        for i in range(0, n, 60):
            f.write(ref[name][i:i + 60] + "\n")
def other(b):
    return rng.choice([x for x in "ACGT" if x != b])
def sites(count, margin=150):
    out = []
    while len(out) < count:
        c = rng.choice(contigs)
        p = rng.randrange(1000, c[1] - 1000)
        if any((c[0], q) in used for q in range(p - margin, p + margin)):
            continue
        used.add((c[0], p))
        out.append((c[0], p))
    return sorted(out)
# Germline: SNPs, each on haplotype 0, 1 or both; small indels on one haplotype.
germ = [(c, p, ref[c][p], other(ref[c][p]), rng.choice([0, 1, 2])) for c, p in sites(1000)]
indels = []
for c, p in sites(100):
    if rng.random() < 0.5:
        indels.append((c, p, "D", rng.randint(1, 4), rng.choice([0, 1])))
    else:
        indels.append((c, p, "I", "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 4))), rng.choice([0, 1])))
contam = [(c, p, ref[c][p], other(ref[c][p]), rng.choice([0, 1, 2])) for c, p in sites(1000)]
clones = {1: 1.0, 2: 0.6, 3: 0.3, 4: 0.2, 5: 0.1}
som = []
for i, (c, p) in enumerate(sites(160)):
    k = i % 5 + 1
    som.append((c, p, ref[c][p], other(ref[c][p]), k, rng.choice([0, 1])))
CONTAM = 0.03
# Somatic indels (contig, anchor, "D" count or "I" bases, clone, haplotype): half in the planted
# repeats (one to three units), half elsewhere (1-20 bases).
somIndels = []
if INDELS:
    for i, (c, p, unit, copies) in enumerate(repeats):
        k = rng2.randint(1, 3)
        kind = "D" if i % 4 < 2 else "I"
        somIndels.append((c, p - 1, kind, k * len(unit) if kind == "D" else unit * k, i % 5 + 1, rng2.choice([0, 1])))
    free = []
    while len(free) < 40:
        c, n = rng2.choice(contigs)
        p = rng2.randrange(1000, n - 1000)
        if any((c, q) in used for q in range(p - 150, p + 150)):
            continue
        used.add((c, p))
        free.append((c, p))
    for i, (c, p) in enumerate(sorted(free)):
        size = rng2.randint(1, 20)
        kind = "D" if i % 2 == 0 else "I"
        somIndels.append((c, p, kind, size if kind == "D" else "".join(rng2.choice("ACGT") for _ in range(size)),
                          i % 5 + 1, rng2.choice([0, 1])))
with open("somatic.tsv", "w") as f:
    for c, p, r, a, k, h in som:
        f.write("%s\t%d\t%s\t%s\t%.4f\n" % (c, p + 1, r, a, clones[k] / 2 * (1 - CONTAM)))
    for c, p, kind, what, k, h in somIndels:
        r, a = (ref[c][p:p + 1 + what], ref[c][p]) if kind == "D" else (ref[c][p], ref[c][p] + what)
        f.write("%s\t%d\t%s\t%s\t%.4f\n" % (c, p + 1, r, a, clones[k] / 2 * (1 - CONTAM)))
with open("germline.tsv", "w") as f:
    for c, p, r, a, h in germ:
        f.write("%s\t%d\t%s\t%s\n" % (c, p + 1, r, a))
germSites = {(c, p) for c, p, *_ in germ}
with open("contaminant.tsv", "w") as f:
    for c, p, r, a, h in contam:
        f.write("%s\t%d\t%s\t%s\n" % (c, p + 1, r, a))
def haplotype(name, h, snvs, withIndels, extra=()):
    """Sequence of one haplotype: reference with the SNVs (c, p, alt) and, optionally, the indels
    and the extra edits (c, p, kind, what, h)."""
    seqs = {}
    for c, n in contigs:
        s = list(ref[c])
        for cc, p, alt in snvs:
            if cc == c:
                s[p] = alt
        for cc, p, kind, what, hh in sorted((list(indels) if withIndels else []) + list(extra), key=lambda x: -x[1]):
            if cc != c or hh != h:
                continue
            if kind == "D":
                del s[p + 1:p + 1 + what]
            else:
                s[p + 1:p + 1] = list(what)
        seqs[c] = "".join(s)
    with open(name, "w") as f:
        for c, _ in contigs:
            f.write(">%s\n%s\n" % (c, seqs[c]))
def germOn(h, table):
    return [(c, p, a) for c, p, r, a, hh in table if hh == 2 or hh == h]
# Populations of tumour cells (the clones each carries) and their shares of the tumour.
pops = [((1,), 0.2), ((1, 2), 0.3), ((1, 2, 3), 0.2), ((1, 2, 3, 5), 0.1), ((1, 4), 0.2)]
plan = []
STUTTER = 0.02 if INDELS else 0
# One-unit slips in every planted homopolymer, for the stutter copies of each source.
slips = [(c, p - 1, "D", 1, h) if (p + h) % 2 else (c, p - 1, "I", u, h)
         for c, p, u, n in repeats if len(u) == 1 for h in (0, 1)]
def source(sample, name, h, snvs, withIndels, cov, extra=()):
    haplotype(name, h, snvs, withIndels, extra)
    plan.append((sample, name, cov * (1 - STUTTER)))
    if STUTTER:
        haplotype("st_" + name, h, snvs, withIndels, list(extra) + slips)
        plan.append((sample, "st_" + name, cov * STUTTER))
for h in (0, 1):
    source("normal", "normal_h%d.fa" % h, h, germOn(h, germ), True, 30 / 2)
    source("tumor", "contam_h%d.fa" % h, h, germOn(h, contam), False, 60 * CONTAM / 2)
    for i, (ks, share) in enumerate(pops):
        snv = germOn(h, germ) + [(c, p, a) for c, p, r, a, k, hh in som if k in ks and hh == h]
        extra = [(c, p, kind, what, hh) for c, p, kind, what, k, hh in somIndels if k in ks]
        source("tumor", "pop%d_h%d.fa" % (i, h), h, snv, True, 60 * (1 - CONTAM) * share / 2, extra)
with open("plan.tsv", "w") as f:
    for i, (sample, fa, cov) in enumerate(plan):
        f.write("%s\t%s\t%.4f\t%d\n" % (sample, fa, cov, 100 + i))
PY
samtools faidx ref.fa
bwa index ref.fa 2>/dev/null
rm -f normal_1.fq normal_2.fq tumor_1.fq tumor_2.fq
while IFS=$'\t' read -r sample fa cov seed; do
  dwgsim -z "$seed" -C "$cov" -1 100 -2 100 -d 300 -s 30 -e "$err" -E "$err" -r 0 -y 0 -H \
    "$fa" "sim_$seed" >/dev/null 2>&1
  # Read names carry the simulator's coordinates; a prefix keeps them unique across sources.
  for m in 1 2; do
    zcat "sim_$seed.bwa.read$m.fastq.gz" | awk -v p="s$seed:" 'NR % 4 == 1 { $0 = "@" p substr($0, 2) } { print }' \
      >> "${sample}_$m.fq"
  done
  rm -f sim_"$seed".*
done < plan.tsv
for s in normal tumor; do
  S=$(echo "$s" | tr a-z A-Z)
  bwa mem -t "$threads" -R "@RG\tID:$s\tSM:$S\tLB:lib_$s\tPL:ILLUMINA" ref.fa "${s}_1.fq" "${s}_2.fq" 2>/dev/null |
    samtools sort -@ "$threads" -o "$s.bam" -
  samtools index "$s.bam"
  rm -f "${s}_1.fq" "${s}_2.fq"
done
rm -f normal_h*.fa contam_h*.fa pop*_h*.fa st_*.fa
if [ "${SOMATIC_INDELS:-}" = 1 ]; then
  # The truth left-aligned like the calls it is matched with.
  { echo '##fileformat=VCFv4.2'
    echo '##INFO=<ID=AF,Number=1,Type=String,Description="Planted allele fraction">'
    awk '{ printf "##contig=<ID=%s,length=%s>\n", $1, $2 }' ref.fa.fai
    printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
    awk 'BEGIN { OFS = "\t" } { print $1, $2, ".", $3, $4, ".", ".", "AF=" $5 }' somatic.tsv
  } | bcftools norm -f ref.fa 2>/dev/null | bcftools sort 2>/dev/null |
    bcftools query -f '%CHROM\t%POS\t%REF\t%ALT\t%INFO/AF\n' > somatic.norm.tsv
  mv somatic.norm.tsv somatic.tsv
fi
echo "pair written in $(pwd)"
