#!/usr/bin/env python3
"""Makes, from the reference REF (FASTA), variant files with several 16 KiB windows of records on
each contig, and copies beside indexes whose places lead a reader where no record begins. Into DIR:
  sites.vcf.gz     a sites file, a record every 7 bases, with its tabix index;
  s.g.vcf.gz       a one-sample gVCF of 5-base reference blocks, with its tabix index;
and copies of sites.vcf.gz whose .tbi holds one place of the first contig's third window changed:
  inside.vcf.gz    the first chunk begin of its bin, and the linear offset equal to it, moved one
                   byte on, into a record;
  chunk.vcf.gz     that chunk begin alone (the linear offset still leads a region read before it);
  linear.vcf.gz    that linear offset alone;
  noblock.vcf.gz   that chunk begin and linear offset given a block address 5 bytes past their
                   block's: no block begins there;
  pastblock.vcf.gz the same given the offset 0xfff0 in their block, past its data;
  crc.vcf.gz       the index as made, the data block that begins the window with its CRC-32 broken:
                   the data file's damage;
and a copy of s.g.vcf.gz:
  inside.g.vcf.gz  the linear offset of the first contig's third window moved one byte on.
Needs bgzip and tabix on the PATH.
Usage: vcf_index_places.py REF DIR"""
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vcf_stale_index import read_tbi, write_tbi  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'gvcftyper'))
from make_tables import read_fasta  # noqa: E402

WINDOW_BIN = 4683  # the finest bin of the third 16 KiB window


def reference(path):
    """The contigs of the FASTA file `path` in file order, as (name, bases in upper case)."""
    return [(n, seq.upper()) for n, seq in read_fasta(path).items()]


def bgzip_index(text, path):
    with open(path, 'wb') as out:
        subprocess.run(['bgzip', '-c'], input=text.encode(), stdout=out, check=True)
    subprocess.run(['tabix', '-f', '-p', 'vcf', path], check=True)


def make_inputs(ref, out):
    contigs = ''.join('##contig=<ID=%s,length=%d>\n' % (n, len(s)) for n, s in ref)
    sites = ['##fileformat=VCFv4.2\n', contigs, '##INFO=<ID=NOTE,Number=1,Type=String,Description="x">\n',
             '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n']
    for name, seq in ref:
        for pos in range(5, len(seq) + 1, 7):
            base = seq[pos - 1]
            if base in 'ACGT':
                alt = 'ACGT'[('ACGT'.index(base) + 1) % 4]
                sites.append('%s\t%d\trs%d\t%s\t%s\t.\t.\tNOTE=site\n' % (name, pos, pos, base, alt))
    bgzip_index(''.join(sites), os.path.join(out, 'sites.vcf.gz'))
    gvcf = ['##fileformat=VCFv4.2\n', contigs, '##ALT=<ID=NON_REF,Description="x">\n',
            '##INFO=<ID=END,Number=1,Type=Integer,Description="x">\n',
            '##FORMAT=<ID=GT,Number=1,Type=String,Description="x">\n',
            '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="x">\n',
            '##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="x">\n',
            '##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description="x">\n',
            '##FORMAT=<ID=PL,Number=G,Type=Integer,Description="x">\n',
            '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n']
    for name, seq in ref:
        for pos in range(1, len(seq) + 1, 5):
            end = min(pos + 4, len(seq))
            gvcf.append('%s\t%d\t.\t%s\t<NON_REF>\t.\t.\tEND=%d\tGT:DP:GQ:MIN_DP:PL\t0/0:12:30:10:0,30,300\n' %
                        (name, pos, seq[pos - 1], end))
    bgzip_index(''.join(gvcf), os.path.join(out, 's.g.vcf.gz'))


def damage(out, src, dst, change):
    """dst: a copy of src, its .tbi's first contig changed by change(bins, linear)."""
    shutil.copyfile(os.path.join(out, src), os.path.join(out, dst))
    header, names, contigs, tail = read_tbi(os.path.join(out, src + '.tbi'))
    change(*contigs[0])
    write_tbi(os.path.join(out, dst + '.tbi'), header, names, contigs, tail)


def window_begin(bins):
    return [c for number, chunks in bins if number == WINDOW_BIN for c in chunks][0]


def move(to, chunk_too=True, linear_too=True):
    def change(bins, linear):
        chunk = window_begin(bins)
        old = chunk[0]
        if chunk_too:
            chunk[0] = to(old)
        if linear_too:
            linear[:] = [to(x) if x == old else x for x in linear]
    return change


def break_crc(out, src, dst):
    """dst: src with the CRC-32 of the block where the window's records begin changed."""
    header, names, contigs, tail = read_tbi(os.path.join(out, src + '.tbi'))
    block = window_begin(contigs[0][0])[0] >> 16
    data = bytearray(open(os.path.join(out, src), 'rb').read())
    size = struct.unpack_from('<H', data, block + 16)[0] + 1
    data[block + size - 8] ^= 0xff
    open(os.path.join(out, dst), 'wb').write(bytes(data))
    shutil.copyfile(os.path.join(out, src + '.tbi'), os.path.join(out, dst + '.tbi'))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    ref, out = reference(sys.argv[1]), sys.argv[2]
    make_inputs(ref, out)
    one_on = lambda x: x + 1  # noqa: E731
    damage(out, 'sites.vcf.gz', 'inside.vcf.gz', move(one_on))
    damage(out, 'sites.vcf.gz', 'chunk.vcf.gz', move(one_on, linear_too=False))
    damage(out, 'sites.vcf.gz', 'linear.vcf.gz', move(one_on, chunk_too=False))
    damage(out, 'sites.vcf.gz', 'noblock.vcf.gz', move(lambda x: x + (5 << 16)))
    damage(out, 'sites.vcf.gz', 'pastblock.vcf.gz', move(lambda x: (x & ~0xffff) | 0xfff0))
    break_crc(out, 'sites.vcf.gz', 'crc.vcf.gz')

    def third_window(bins, linear):
        linear[2] += 1
    damage(out, 's.g.vcf.gz', 'inside.g.vcf.gz', third_window)


if __name__ == '__main__':
    main()
