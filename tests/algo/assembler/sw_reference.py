#!/usr/bin/python3
"""Expected Smith-Waterman results for the aligner tests.

Prints random sequence pairs with what the aligners must report for them:
  R <params> <ref> <read> <strategy> <cigar> <offset> <score> <refEnd> <readEnd>
      from the small dynamic programme below (every strategy, every tie);
  P <params> <ref> <read> <nw> <sg> <sg_de>
      scores of parasail, used as a black box.
<params> indexes PARAMS.

Usage: sw_reference.py SEED N_SMALL N_LARGE
   or: sw_reference.py --sg < pairs   (lines "<ref> <read>": parasail's sg score per line,
                                       default scores)
"""
import random
import sys

import parasail

# The default scores, the dangling-end scores, and scores whose gap opening equals the extension
# (reference programme only).
PARAMS = [(200, -150, -260, -11), (25, -50, -110, -6), (10, -9, -12, -12)]
NEG = -(1 << 30)
SOFTCLIP, AS_INDEL, LEADING, IGNORED = 0, 1, 2, 3


def fill(ref, read, p, gap_borders):
    """Full matrices H, E (vertical gap: consumes reference), F (horizontal: consumes read)."""
    match, mismatch, go, ge = p
    n, m = len(ref), len(read)
    H = [[0] * (m + 1) for _ in range(n + 1)]
    E = [[NEG] * (m + 1) for _ in range(n + 1)]
    F = [[NEG] * (m + 1) for _ in range(n + 1)]
    if gap_borders:
        for j in range(1, m + 1):
            H[0][j] = go + (j - 1) * ge
        for i in range(1, n + 1):
            H[i][0] = go + (i - 1) * ge
    for i in range(1, n + 1):
        r = ref[i - 1]
        Hu, Hc, Eu, Ec, Fc = H[i - 1], H[i], E[i - 1], E[i], F[i]
        f = NEG
        for j in range(1, m + 1):
            d = Hu[j - 1] + (match if read[j - 1] == r else mismatch)
            e = max(Hu[j] + go, Eu[j] + ge)
            f = max(Hc[j - 1] + go, f + ge)
            Ec[j] = e
            Fc[j] = f
            Hc[j] = max(d, e, f)
    return H, E, F


def align(ref, read, p, strategy, mats):
    match, mismatch, go, ge = p
    H, E, F = mats
    n, m = len(ref), len(read)
    # end cell
    if strategy == AS_INDEL:
        p1, p2, trailing = n, m, 0
    else:
        p1, p2, trailing = 0, m, 0
        for i in range(1, n + 1):
            if H[i][m] >= H[p1][p2]:
                p1 = i
        if strategy != LEADING:
            for j in range(0, m + 1):
                h = H[n][j]
                if h > H[p1][p2] or (h == H[p1][p2] and abs(n - j) < abs(p1 - p2)):
                    p1, p2, trailing = n, j, m - j
    score, ref_end, read_end = H[p1][p2], p1, p2
    elems = []  # reversed

    def add(length, op):
        if elems and elems[-1][1] == op:
            elems[-1][0] += length
        else:
            elems.append([length, op])

    state, pending = 'M', 0
    if strategy == SOFTCLIP and trailing > 0:
        add(trailing, 'S')
    elif strategy == IGNORED:
        pending = trailing

    def move(op, length):
        nonlocal state, pending
        if op == state:
            pending += length
        else:
            if pending > 0:
                add(pending, state)
            state, pending = op, length

    if p2 == 0 and p1 > 0:
        move('D', p1)
        p1 = 0
    elif p1 == 0 and p2 > 0:
        move('I', p2)
        p2 = 0
    while p1 > 0 and p2 > 0:
        s = match if read[p2 - 1] == ref[p1 - 1] else mismatch
        if H[p1][p2] == H[p1 - 1][p2 - 1] + s:
            move('M', 1)
            p1 -= 1
            p2 -= 1
        elif H[p1][p2] == F[p1][p2]:
            k = 1
            while p2 - k >= 1 and F[p1][p2 - k] == F[p1][p2] - k * ge:
                k += 1
            move('I', k)
            p2 -= k
        else:
            k = 1
            while p1 - k >= 1 and E[p1 - k][p2] == E[p1][p2] - k * ge:
                k += 1
            move('D', k)
            p1 -= k
    if strategy == SOFTCLIP:
        if pending > 0:
            add(pending, state)
        if p2 > 0:
            add(p2, 'S')
        offset = p1
    elif strategy == IGNORED:
        if pending + p2 > 0:
            add(pending + p2, state)
        offset = p1 - p2
    else:
        if pending > 0:
            add(pending, state)
        if p1 > 0:
            add(p1, 'D')
        elif p2 > 0:
            add(p2, 'I')
        offset = 0
    cigar = ''.join('%d%s' % (l, o) for l, o in reversed(elems))
    return cigar, offset, score, ref_end, read_end


def random_seq(rng, length):
    out = []
    while len(out) < length:
        kind = rng.random()
        if kind < 0.2:
            out += rng.choice('ACGT') * rng.randint(3, 12)
        elif kind < 0.4:
            unit = ''.join(rng.choice('ACGT') for _ in range(rng.randint(2, 6)))
            out += unit * rng.randint(2, 6)
        else:
            out += [rng.choice('ACGTN' if rng.random() < 0.02 else 'ACGT')
                    for _ in range(rng.randint(1, 20))]
    return ''.join(out[:length])


def mutate(rng, seq, rate):
    out = []
    i = 0
    while i < len(seq):
        x = rng.random()
        if x < rate:
            out.append(rng.choice('ACGT'))
            i += 1
        elif x < rate * 1.5:
            i += rng.randint(1, 8)
        elif x < rate * 2:
            out.append(seq[i:i + rng.randint(1, 8)])
            out.append(seq[i])
            i += 1
        else:
            out.append(seq[i])
            i += 1
    return ''.join(out)


def random_pair(rng, max_len):
    n = rng.randint(1, max_len)
    ref = random_seq(rng, n)
    kind = rng.random()
    if kind < 0.1:
        read = random_seq(rng, rng.randint(1, max_len))
    else:
        a = rng.randint(0, n - 1)
        b = rng.randint(a + 1, n)
        read = mutate(rng, ref[a:b], rng.choice([0.0, 0.02, 0.05, 0.15]))
        if rng.random() < 0.3:  # overhang at either end
            read = random_seq(rng, rng.randint(1, 15)) + read
        if rng.random() < 0.3:
            read += random_seq(rng, rng.randint(1, 15))
    read = read[:max_len] or rng.choice('ACGT')
    return ref, read


def main():
    if sys.argv[1] == '--sg':
        p = PARAMS[0]
        mx = parasail.matrix_create('ACGTN', p[0], p[1])
        for line in sys.stdin:
            ref, read = line.split()
            print(parasail.sg_striped_32(read, ref, -p[2], -p[3], mx).score)
        return
    seed, n_small, n_large = (int(x) for x in sys.argv[1:4])
    rng = random.Random(seed)
    out = []
    for k in range(n_small):
        ps = k % 3
        p = PARAMS[ps]
        ref, read = random_pair(rng, 80)
        zero = fill(ref, read, p, False)
        gaps = fill(ref, read, p, True)
        for strategy in (SOFTCLIP, AS_INDEL, LEADING, IGNORED):
            mats = gaps if strategy in (AS_INDEL, LEADING) else zero
            res = align(ref, read, p, strategy, mats)
            out.append('R %d %s %s %d %s %d %d %d %d' % ((ps, ref, read, strategy) + res))
    matrices = [parasail.matrix_create('ACGTN', p[0], p[1]) for p in PARAMS[:2]]
    for k in range(n_large):
        ps = k % 2
        p = PARAMS[ps]
        ref, read = random_pair(rng, 400)
        mx, go, ge = matrices[ps], -p[2], -p[3]
        nw = parasail.nw_striped_32(read, ref, go, ge, mx).score
        sg = parasail.sg_striped_32(read, ref, go, ge, mx).score
        sg_de = parasail.sg_de_striped_32(read, ref, go, ge, mx).score
        out.append('P %d %s %s %d %d %d' % (ps, ref, read, nw, sg, sg_de))
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
