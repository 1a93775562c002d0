#!/usr/bin/env python3
"""Checks a joint VCF against the gVCFs it was made from and the samples' truth.

usage: gvcftyper_check.py JOINT.vcf.gz TRUTH.tsv SAMPLE.g.vcf.gz...

For every written position and sample, the joint genotype must be the one the sample's own gVCF
implies there: its record starting at the position, else the record covering it (a reference
block is REF/REF, a deletion that started earlier is REF or "*"), else a no-call. Alleles are
compared as variants (REF and ALT without their shared tail). Prints one line per sample with the
F1 of the joint and of the own records against the truth, and "mismatches N".
"""
import gzip
import sys


def records(path):
    samples = []
    for line in gzip.open(path, 'rt'):
        if line.startswith('##'):
            continue
        f = line.rstrip('\n').split('\t')
        if line.startswith('#'):
            samples = f[9:]
            continue
        yield samples, f


def key(ref, alt):
    """A variant allele without the tail it shares with REF."""
    if alt == '*':
        return '*'
    if alt == ref:
        return 'R'
    while len(ref) > 1 and len(alt) > 1 and ref[-1] == alt[-1]:
        ref, alt = ref[:-1], alt[:-1]
    return ref + '>' + alt


def gt_keys(f, col, start_here=True):
    fmt = f[8].split(':')
    gt = f[9 + col].split(':')[fmt.index('GT')].replace('|', '/')
    if '.' in gt:
        return None
    alleles = [f[3]] + f[4].split(',')
    out = []
    for a in gt.split('/'):
        a = int(a)
        if a == 0:
            out.append('R')
        elif start_here:
            out.append(key(f[3], alleles[a]))
        else:
            out.append('*' if len(alleles[a]) < len(f[3]) else 'R')
    return tuple(sorted(out))


def main():
    joint, truth_path, gvcfs = sys.argv[1], sys.argv[2], sys.argv[3:]
    own = []  # per sample: contig -> list of (start, end, fields)
    names = []
    for g in gvcfs:
        byc = {}
        for samples, f in records(g):
            start = int(f[1])
            end = start + len(f[3]) - 1
            for kv in f[7].split(';'):
                if kv.startswith('END='):
                    end = int(kv[4:])
            byc.setdefault(f[0], []).append((start, end, f))
        own.append(byc)
        names.append(samples[0])

    def implied(s, contig, pos):
        starting = covering = None
        for start, end, f in own[s].get(contig, []):
            if start == pos and starting is None:
                starting = f
            elif start < pos <= end and covering is None:
                covering = f
        if starting is not None:
            return gt_keys(starting, 0)
        if covering is not None:
            return gt_keys(covering, 0, start_here=False)
        return None

    mismatches = 0
    joint_calls = {n: set() for n in names}
    for samples, f in records(joint):
        pos = int(f[1])
        for col, name in enumerate(samples):
            s = names.index(name)
            got = gt_keys(f, col)
            want = implied(s, f[0], pos)
            if got != want:
                mismatches += 1
                if mismatches <= 10:
                    print('mismatch %s %s:%d joint %s own %s' % (name, f[0], pos, got, want))
            for k in got or ():
                if k not in ('R', '*'):
                    joint_calls[name].add((f[0], pos, k))
    truth = {n: set() for n in names}
    for line in open(truth_path):
        name, contig, pos, ref, alts = line.split('\t')[:5]
        gt = line.rstrip('\n').split('\t')[5]
        alts = alts.split(',')
        for a in gt.split('/'):
            if int(a) > 0:
                truth[name].add((contig, int(pos), key(ref, alts[int(a) - 1])))
    own_calls = {n: set() for n in names}
    for s, name in enumerate(names):
        for contig, recs in own[s].items():
            for start, end, f in recs:
                for k in gt_keys(f, 0) or ():
                    if k not in ('R', '*'):
                        own_calls[name].add((contig, start, k))

    def f1(calls, t):
        tp = len(calls & t)
        return 2.0 * tp / (len(calls) + len(t)) if calls or t else 1.0

    for name in names:
        print('%s joint %.4f own %.4f' % (name, f1(joint_calls[name], truth[name]), f1(own_calls[name], truth[name])))
    print('mismatches %d' % mismatches)


main()
