#!/usr/bin/env python3
"""Makes a bgzip'd VCF that keeps the tabix index of another file, as a user may leave one:
  swap    IN OUT  the last two neighbouring data lines of one contig that have the same length
                  and different positions change places, so OUT is out of order while every
                  offset of IN's index still points at a line start (the pair lies in the last
                  bgzip block, so the compressed offsets before it hold too);
  header  IN OUT  a long meta line goes into the header, so IN's index points into OUT's header.
OUT gets a copy of IN.tbi as OUT.tbi. Needs bgzip on the PATH.
Usage: vcf_stale_index.py swap|header IN.vcf.gz OUT.vcf.gz"""
import gzip
import shutil
import subprocess
import sys


def main():
    mode, src, dst = sys.argv[1:4]
    with gzip.open(src, 'rb') as f:
        lines = f.read().split(b'\n')
    if mode == 'swap':
        pair = None
        for i in range(len(lines) - 1):
            a, b = lines[i], lines[i + 1]
            if not a or not b or a.startswith(b'#') or b.startswith(b'#'):
                continue
            fa, fb = a.split(b'\t'), b.split(b'\t')
            if fa[0] == fb[0] and fa[1] != fb[1] and len(a) == len(b):
                pair = i
        if pair is None:
            sys.exit('no two neighbouring lines of equal length in ' + src)
        lines[pair], lines[pair + 1] = lines[pair + 1], lines[pair]
    elif mode == 'header':
        lines.insert(1, b'##padding=' + b'x' * 61)
    else:
        sys.exit(__doc__)
    with open(dst, 'wb') as out:
        subprocess.run(['bgzip', '-c'], input=b'\n'.join(lines), stdout=out, check=True)
    shutil.copyfile(src + '.tbi', dst + '.tbi')


if __name__ == '__main__':
    main()
