#!/usr/bin/env python3
"""Writes DIR/ref.fa and DIR/reads.sam: a 400-base contig and 80 single-end reads over it with
mismatches, insertions, deletions, soft clips, both strands, varied base qualities and mapping
qualities 0, 1, 20, 60, 90 and 255. Deterministic."""
import random
import sys

rng = random.Random(23)
out = sys.argv[1]
ref = ''.join(rng.choice('ACGT') for _ in range(400))
with open(out + '/ref.fa', 'w') as f:
    f.write('>c1\n' + ref + '\n')

lines = ['@HD\tVN:1.6\tSO:unsorted', '@SQ\tSN:c1\tLN:400']
for k in range(80):
    pos = rng.randint(40, 260)
    ops = []
    seq = ''
    r = pos
    if rng.random() < 0.15:
        clip = rng.randint(1, 5)
        ops.append('%dS' % clip)
        seq += ''.join(rng.choice('ACGT') for _ in range(clip))
    remaining = rng.randint(30, 70)
    while remaining > 0:
        m = min(remaining, rng.randint(5, 25))
        for i in range(m):
            b = ref[r + i]
            seq += rng.choice('ACGT') if rng.random() < 0.06 else b
        r += m
        ops.append('%dM' % m)
        remaining -= m
        if remaining > 0 and rng.random() < 0.3:
            if rng.random() < 0.5:
                d = rng.randint(1, 3)
                ops.append('%dD' % d)
                r += d
            else:
                i = rng.randint(1, 3)
                ops.append('%dI' % i)
                seq += ''.join(rng.choice('ACGT') for _ in range(i))
    if rng.random() < 0.15:
        clip = rng.randint(1, 5)
        ops.append('%dS' % clip)
        seq += ''.join(rng.choice('ACGT') for _ in range(clip))
    qual = ''.join(chr(33 + rng.randint(2, 40)) for _ in seq)
    flag = 16 if rng.random() < 0.5 else 0
    mapq = rng.choice([0, 1, 20, 60, 60, 60, 90, 255])
    lines.append('\t'.join(['r%03d' % k, str(flag), 'c1', str(pos + 1), str(mapq), ''.join(ops), '*', '0', '0',
                            seq, qual]))
with open(out + '/reads.sam', 'w') as f:
    f.write('\n'.join(lines) + '\n')
