#!/usr/bin/env bash
# Makes the recalibration fixtures in OUT_DIR, each bgzip-compressed with a tabix index:
#   calls.vcf.gz     a simulated call set on ref.fa with the INFO annotations QD, FS, MQ,
#                    MQRankSum, ReadPosRankSum and SOR, and CONST=1 everywhere. True sites (ID "T") and false sites
#                    (ID "F") draw their annotations from two different distributions; some
#                    values are absent, some FS values are exactly 0, some records are indels,
#                    multi-allelic, filtered (LowQual) or on chrM.
#   training.vcf.gz  about 60 % of the true sites with their alleles (the training and truth
#                    resource), plus a few records that must not label a call: ALT ".", a
#                    filtered record, and an indel at a SNP's position
#   known.vcf.gz     about 30 % of all sites (a dbSNP-like resource)
# A fixed-seed generator makes every run write the same files.
# Usage: make_varcal.sh OUT_DIR [SNP_COUNT [REFERENCE]]
set -euo pipefail
data=$(cd "$(dirname "$0")/.." && pwd)
out=$1
count=${2:-3000}
ref=${3:-$data/ref.fa}
mkdir -p "$out"
python3 - "$ref" "$out" "$count" <<'PY'
import random, sys
ref_path, out, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = random.Random(20261212)
seqs, order, name = {}, [], None
for line in open(ref_path):
    line = line.strip()
    if line.startswith('>'):
        name = line[1:].split()[0]; order.append(name); seqs[name] = []
    else:
        seqs[name].append(line.upper())
seqs = {k: ''.join(v) for k, v in seqs.items()}

def header(extra=''):
    h = '##fileformat=VCFv4.2\n##FILTER=<ID=LowQual,Description="Low quality">\n'
    for tag in ['QD', 'FS', 'MQ', 'MQRankSum', 'ReadPosRankSum', 'SOR', 'CONST']:
        h += '##INFO=<ID=%s,Number=1,Type=Float,Description="%s">\n' % (tag, tag)
    for c in order:
        h += '##contig=<ID=%s,length=%d>\n' % (c, len(seqs[c]))
    return h + '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'

def annotations(true):
    g = rng.gauss
    if true:
        v = [g(20, 4), abs(g(0, 2)), 60 - abs(g(0, 1.5)), g(0, 1), g(0, 1), abs(g(0.7, 0.25))]
    else:
        v = [abs(g(6, 3)), abs(g(15, 6)), g(45, 6), g(-2.5, 1.5), g(-1.5, 1.5), abs(g(2.0, 0.6))]
    if rng.random() < 0.1:
        v[1] = 0.0
    items = []
    for tag, x in zip(['QD', 'FS', 'MQ', 'MQRankSum', 'ReadPosRankSum', 'SOR'], v):
        if tag in ('MQRankSum', 'ReadPosRankSum') and rng.random() < 0.05:
            continue
        items.append('%s=%.3f' % (tag, x))
    return ';'.join(items + ['CONST=1'])

transitions = {'A': 'G', 'G': 'A', 'C': 'T', 'T': 'C'}
calls, training, known = [], [], []
sizes = {c: len(seqs[c]) for c in order}
total = sum(sizes.values())
positions = {}
step = max(1, min(7, total // (2 * count)))
for c in order:
    n = max(10, count * sizes[c] // total)
    positions[c] = sorted(rng.sample(range(100, sizes[c] - 100, step), n))
for c in order:
    for pos in positions[c]:
        base = seqs[c][pos - 1]
        if base not in 'ACGT':
            continue
        true = rng.random() < 0.65
        kind = rng.random()
        if kind < 0.08:   # indel
            if rng.random() < 0.5:
                ref, alt = seqs[c][pos - 1:pos + 2], base
            else:
                ref, alt = base, base + rng.choice('ACGT') * rng.randint(1, 4)
        elif kind < 0.10:  # multi-allelic SNP
            others = [b for b in 'ACGT' if b != base]
            ref, alt = base, ','.join(rng.sample(others, 2))
        else:
            alt = transitions[base] if rng.random() < (0.68 if true else 0.34) else rng.choice([b for b in 'ACGT' if b != base and b != transitions[base]])
            ref = base
        filt = 'LowQual' if rng.random() < 0.04 else ('PASS' if rng.random() < 0.5 else '.')
        qual = '%.1f' % (rng.uniform(30, 3000) if true else rng.uniform(10, 200))
        calls.append((c, pos, 'T' if true else 'F', ref, alt, qual, filt, annotations(true)))
        if true and rng.random() < 0.6:
            training.append((c, pos, '.', ref, alt, '.', 'PASS', '.'))
        if rng.random() < 0.3:
            known.append((c, pos, 'rs%d' % pos, ref, alt, '.', '.', '.'))
# Resource records that carry no label: a site without ALT, a filtered site, another class.
trained = set((t[0], t[1]) for t in training)
snps = [x for x in calls[:5000] if len(x[3]) == 1 and len(x[4]) == 1 and (x[0], x[1]) not in trained]
for i, x in enumerate(snps[:9]):
    c, pos, _, ref, alt = x[:5]
    if i % 3 == 0:
        training.append((c, pos, '.', ref, '.', '.', 'PASS', '.'))
    elif i % 3 == 1:
        training.append((c, pos, '.', ref, alt, '.', 'LowQual', '.'))
    else:
        training.append((c, pos, '.', ref, ref + 'AC', '.', 'PASS', '.'))

def write(path, rows):
    rank = {c: i for i, c in enumerate(order)}
    rows = sorted(rows, key=lambda r: (rank[r[0]], r[1]))
    with open(path, 'w') as f:
        f.write(header())
        for r in rows:
            f.write('\t'.join(str(x) for x in r) + '\n')

write(out + '/calls.vcf', calls)
write(out + '/training.vcf', training)
write(out + '/known.vcf', known)
PY
for f in calls training known; do
  bgzip -f "$out/$f.vcf"
  tabix -f -p vcf "$out/$f.vcf.gz"
done
