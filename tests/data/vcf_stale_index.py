#!/usr/bin/env python3
"""Makes a bgzip'd VCF beside the tabix index of another file, as a user may leave one. The
text of IN is compressed again with bgzip and indexed with tabix; OUT gets that index as
OUT.tbi and, as its own text:
  swap    the last two neighbouring data lines of one contig that have the same length and
          different positions change places, so OUT is out of order while every offset of the
          index, the end of the data included, still points where it did (both texts are
          stored without compression, so their blocks have the same sizes);
  header  the text with a long meta line added to the header, so the index points into it.
Needs bgzip and tabix on the PATH.
Usage: vcf_stale_index.py swap|header IN.vcf.gz OUT.vcf.gz"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile


def bgzip(text, path):
    with open(path, 'wb') as out:
        subprocess.run(['bgzip', '-l', '0', '-c'], input=text, stdout=out, check=True)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ('swap', 'header'):
        sys.exit(__doc__)
    mode, src, dst = sys.argv[1:4]
    with gzip.open(src, 'rb') as f:
        text = f.read()
    lines = text.split(b'\n')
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
    else:
        lines.insert(1, b'##padding=' + b'x' * 61)
    with tempfile.TemporaryDirectory() as tmp:
        sorted_path = os.path.join(tmp, 'sorted.vcf.gz')
        bgzip(text, sorted_path)
        subprocess.run(['tabix', '-p', 'vcf', sorted_path], check=True)
        bgzip(b'\n'.join(lines), dst)
        shutil.copyfile(sorted_path + '.tbi', dst + '.tbi')


if __name__ == '__main__':
    main()
