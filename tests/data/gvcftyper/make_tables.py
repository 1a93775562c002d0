#!/usr/bin/env python3
"""Site tables of simulated samples for the test caller of driver_testalgos, which turns each
into a gVCF (--emit_mode gvcf), and the samples' truth.

usage: make_tables.py REF.fa OUTDIR SAMPLES [SEED]

Writes OUTDIR/S<i>.txt (the test caller's table) and OUTDIR/truth.tsv (sample, contig, POS,
REF, ALT, genotype as allele indexes). The samples share part of their variants: heterozygous,
homozygous and two-ALT SNPs, MNPs, insertions and deletions of 1-20 bp, deletions that span
another sample's SNP (the deleting sample has no block inside its deletion), and positions where
the last sample has no record at all. Variants lie on the first two contigs.
"""
import random
import sys


def read_fasta(path):
    seqs, name = {}, None
    for line in open(path):
        line = line.strip()
        if line.startswith('>'):
            name = line[1:].split()[0]
            seqs[name] = []
        elif name:
            seqs[name].append(line)
    return {k: ''.join(v) for k, v in seqs.items()}


def genotypes(n):
    """Diploid genotypes over n alleles in VCF order."""
    return [(j, k) for k in range(n) for j in range(k + 1)]


def gl_text(n, truth):
    """log10 likelihoods: -10 per allele copy that differs from the truth, -10 more with NON_REF."""
    out = []
    for g in genotypes(n):
        rest, same = list(truth), 0
        for a in g:
            if a in rest:
                rest.remove(a)
                same += 1
        v = -10.0 * (2 - same) - (10.0 if n - 1 in g else 0.0)
        out.append('%g' % (v + 0.0))
    return '2:' + ','.join(out)


def other_base(b, rng, avoid=()):
    return rng.choice([x for x in 'ACGT' if x != b and x not in avoid])


def main():
    ref_path, outdir, nsamples = sys.argv[1], sys.argv[2], int(sys.argv[3])
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 2016)
    ref = read_fasta(ref_path)
    sites = {s: [] for s in range(nsamples)}   # (contig, pos, ref, alts, gt)
    gaps = {s: [] for s in range(nsamples)}    # (contig, start, end) without any record
    for contig in list(ref)[:2]:
        seq = ref[contig]
        pos = 200
        while pos < len(seq) - 300:
            kind = rng.choice(['snp', 'snp', 'snp', 'two', 'mnp', 'del', 'ins', 'span'])
            b = seq[pos - 1]
            if kind in ('snp', 'two'):
                r, alts = b, [other_base(b, rng)]
                if kind == 'two':
                    alts.append(other_base(b, rng, alts))
            elif kind == 'mnp':
                n = rng.randint(2, 3)
                r = seq[pos - 1:pos - 1 + n]
                alts = [''.join(other_base(c, rng) for c in r)]
            elif kind == 'del' or kind == 'span':
                n = rng.randint(1, 20) if kind == 'del' else rng.randint(6, 20)
                r, alts = seq[pos - 1:pos + n], [b]
            else:
                r, alts = b, [b + ''.join(rng.choice('ACGT') for _ in range(rng.randint(1, 20)))]
            carriers = [s for s in range(nsamples) if rng.random() < 0.6] or [rng.randrange(nsamples)]
            for s in carriers:
                if kind == 'two' and s == carriers[0]:
                    gt = (1, 2)
                else:
                    gt = rng.choice([(0, 1), (0, 1), (1, 1)])
                    if kind == 'two':
                        gt = (0, rng.choice([1, 2]))
                used = sorted(set(a for a in gt if a > 0))
                site_alts = [alts[a - 1] for a in used]
                gt = tuple(0 if a == 0 else used.index(a) + 1 for a in gt)
                if kind == 'span':
                    carriers_span = s
                    sites[s].append((contig, pos, r, site_alts, (0, 1)))
                    break
                sites[s].append((contig, pos, r, site_alts, gt))
            if kind == 'span':
                # Another sample's SNP inside the deletion.
                other = (carriers_span + 1) % nsamples
                q = pos + rng.randint(2, len(r) - 2)
                sites[other].append((contig, q, seq[q - 1], [other_base(seq[q - 1], rng)], (0, 1)))
            if rng.random() < 0.15 and nsamples > 1:
                s = nsamples - 1
                if not any(x[0] == contig and pos - 5 <= x[1] <= pos + 40 for x in sites[s]):
                    gaps[s].append((contig, pos - 5, pos + 40))
            pos += rng.randint(120, 400)

    truth = []
    for s in range(nsamples):
        lines = []
        for contig in ref:
            seq = ref[contig]
            own = sorted(x for x in sites[s] if x[0] == contig)
            holes = sorted((a, b) for c, a, b in gaps[s] if c == contig)
            # Reference stretches around the sites (none inside a deletion, none in a gap).
            blocked = [(p, p + len(r)) for _, p, r, _, _ in own] + [(a, b + 1) for a, b in holes]
            blocked.sort()
            cur = 1
            for a, b in blocked + [(len(seq) + 1, len(seq) + 1)]:
                while cur < a:
                    e = min(a - 1, cur + rng.randint(50, 3000))
                    g = rng.choice([2, 3, 4.5, 6, 9])
                    lines.append('ref %s %d %d %d 2 0,%g,%g' % (contig, cur, e, rng.randint(8, 40), -g, -2 * g))
                    cur = e + 1
                cur = max(cur, b)
            for _, p, r, alts, gt in own:
                n = len(alts) + 2
                lines.append('emit %s %d %s %s 100 %s' % (contig, p, r, ','.join(alts + ['<NON_REF>']), gl_text(n, gt)))
                truth.append('S%d\t%s\t%d\t%s\t%s\t%d/%d' % (s, contig, p, r, ','.join(alts), gt[0], gt[1]))
        with open('%s/S%d.txt' % (outdir, s), 'w') as f:
            f.write('\n'.join(lines) + '\n')
    with open('%s/truth.tsv' % outdir, 'w') as f:
        f.write('\n'.join(truth) + '\n')


if __name__ == '__main__':
    main()
