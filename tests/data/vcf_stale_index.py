#!/usr/bin/env python3
"""Makes a variant file beside an index that does not describe it, as users, tools and damage
leave them. OUT gets a copy of IN's text and, beside it, an index as described:

Of a bgzip'd IN (its text compressed again with bgzip and indexed with tabix):
  swap       the last two neighbouring data lines of one contig that have the same length and
             different positions change places, so OUT is out of order while every offset of the
             index, the end of the data included, still points where it did (both texts are
             stored without compression, so their blocks have the same sizes);
  header     the text with a long meta line added to the header, so the index points into it;
  joined     OUT is IN with a copy of IN joined on (`cat`), that copy's header made longer than
             64 KiB with contig lines, as a reference of a few thousand contigs makes it; the
             index is IN's own.
Of IN's own .tbi, one field damaged (the first contig's first bin, its last chunk):
  chunkend0  that chunk's end set to 0;
  chunkpast  that chunk's end set past the end of the file;
  bintwice   that bin given twice;
  leadpast   the first contig's linear offset of its second 16 KiB window, and the chunk begins
             before it, moved on to the linear offset of its third window: the index still
             reads well, but leads a region that begins in that window past its first records;
  beginshift the second contig's first chunk begin (and a linear offset equal to it) moved one
             byte on, into that contig's first record: the index still reads well;
  pseudo     IN indexed again with tabix, which adds a pseudo-bin of offsets and counts to each
             contig, the first contig's pseudo-bin given a first offset one byte into its first
             record: nothing reads those offsets to find records.
Of IN's own .idx (a plain IN):
  idxend0    the first contig's closing offset set to 0;
  idxfirst0  the first contig's first offset set to 0, the start of the file, as some indexers
             write it;
  idxheader  that offset set inside the header's second line;
  idxendinside the first contig's closing offset set 5 bytes into the second contig's first line;
  idxlastinside the last contig's closing offset set one byte back, into the file's last line;
  idxrename2 the entry of chr2 renamed by one letter (chs2), to a name the file holds nowhere;
  idxrenameM the same for chrM (chrN).
Of IN's text (a bgzip'd IN):
  generic    indexed with tabix's generic preset (`-s1 -b2 -e2`) rather than `-p vcf`.
Needs bgzip and tabix on the PATH.
Usage: vcf_stale_index.py MODE IN OUT"""
import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile

TBI_MODES = ('chunkend0', 'chunkpast', 'bintwice', 'leadpast', 'beginshift', 'pseudo')
PSEUDO_BIN = 37450
IDX_MODES = ('idxend0', 'idxfirst0', 'idxheader', 'idxendinside', 'idxlastinside')
RENAMES = {'idxrename2': (b'chr2', b'chs2'), 'idxrenameM': (b'chrM', b'chrN')}
MODES = ('swap', 'header', 'joined', 'generic') + TBI_MODES + IDX_MODES + tuple(RENAMES)


def bgzip(text, path, level='0'):
    with open(path, 'wb') as out:
        subprocess.run(['bgzip', '-l', level, '-c'], input=text, stdout=out, check=True)


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        value = struct.unpack_from('<' + fmt, self.data, self.at)
        self.at += struct.calcsize('<' + fmt)
        return value if len(value) > 1 else value[0]

    def string(self):
        end = self.data.index(b'\0', self.at)
        text = self.data[self.at:end]
        self.at = end + 1
        return text


def read_tbi(path):
    """The header fields, names, and per contig [bins as [number, [[begin, end], ...]], linear]."""
    r = Reader(gzip.open(path).read())
    header = list(r.take('4s8i'))
    names = r.data[r.at:r.at + header[8]]
    r.at += header[8]
    contigs = []
    for _ in range(header[1]):
        bins = []
        for _ in range(r.take('i')):
            number, count = r.take('Ii')
            bins.append([number, [list(r.take('QQ')) for _ in range(count)]])
        contigs.append([bins, [r.take('Q') for _ in range(r.take('i'))]])
    return header, names, contigs, r.data[r.at:]


def write_tbi(path, header, names, contigs, tail):
    out = struct.pack('<4s8i', *header) + names
    for bins, linear in contigs:
        out += struct.pack('<i', len(bins))
        for number, chunks in bins:
            out += struct.pack('<Ii', number, len(chunks))
            for begin, end in chunks:
                out += struct.pack('<QQ', begin, end)
        out += struct.pack('<i', len(linear)) + b''.join(struct.pack('<Q', x) for x in linear)
    with open(path, 'wb') as f:
        subprocess.run(['bgzip', '-c'], input=out + tail, stdout=f, check=True)


def damage_tbi(mode, src, dst):
    shutil.copyfile(src, dst)
    if mode == 'pseudo':
        subprocess.run(['tabix', '-f', '-p', 'vcf', dst], check=True)
    header, names, contigs, tail = read_tbi(dst + '.tbi' if mode == 'pseudo' else src + '.tbi')
    if mode in ('beginshift', 'pseudo'):
        bins, linear = contigs[1 if mode == 'beginshift' else 0]
        first = min(c[0] for number, chunks in bins if number != PSEUDO_BIN for c in chunks)
        for number, chunks in bins:
            for c in chunks:
                if c[0] == first and (number == PSEUDO_BIN) == (mode == 'pseudo'):
                    c[0] += 1
        if mode == 'beginshift':
            linear[:] = [x + 1 if x == first else x for x in linear]
        return write_tbi(dst + '.tbi', header, names, contigs, tail)
    bins, linear = contigs[0]
    chunk = bins[0][1][-1]
    if mode == 'chunkend0':
        chunk[1] = 0
    elif mode == 'chunkpast':
        chunk[1] = (os.path.getsize(src) + 1000) << 16
    elif mode == 'bintwice':
        bins.append([bins[0][0], [list(c) for c in bins[0][1]]])
    else:
        later = linear[2]
        linear[1] = later
        for _, chunks in bins:
            for c in chunks:
                if c[0] < later < c[1]:
                    c[0] = later
    write_tbi(dst + '.tbi', header, names, contigs, tail)


def idx_contigs(path):
    """A reader of the linear index at `path`, past its header: at the count of its contigs."""
    r = Reader(open(path, 'rb').read())
    r.take('4s2i')
    r.string()
    r.take('2q')
    r.string()
    r.take('i')
    for _ in range(2 * r.take('i')):
        r.string()
    return r


def damage_idx(mode, src, dst):
    shutil.copyfile(src, dst)
    r = idx_contigs(src + '.idx')
    contigs = r.take('i')
    if mode == 'idxlastinside':
        # On to the last contig's entry.
        for _ in range(contigs - 1):
            r.string()
            bins = r.take('2i')[1]
            r.take('3i')
            r.at += 8 * (bins + 1)
    r.string()
    bins = r.take('2i')[1]
    r.take('3i')
    first, closing = r.at, r.at + 8 * bins
    data = bytearray(r.data)
    if mode == 'idxend0':
        struct.pack_into('<q', data, closing, 0)
    elif mode == 'idxfirst0':
        struct.pack_into('<q', data, first, 0)
    elif mode == 'idxlastinside':
        struct.pack_into('<q', data, closing, struct.unpack_from('<q', data, closing)[0] - 1)
    elif mode == 'idxendinside':
        with open(src, 'rb') as f:
            text = f.read()
        first_contig = struct.unpack_from('<q', data, first)[0]
        name = text[first_contig:text.index(b'\t', first_contig)]
        at = first_contig
        while text[at:at + len(name) + 1] == name + b'\t':
            at = text.index(b'\n', at) + 1
        struct.pack_into('<q', data, closing, at + 5)
    else:
        with open(src, 'rb') as f:
            text = f.read()
        struct.pack_into('<q', data, first, text.index(b'\n') + 5)
    with open(dst + '.idx', 'wb') as f:
        f.write(bytes(data))


def rename_idx(mode, src, dst):
    shutil.copyfile(src, dst)
    old, new = RENAMES[mode]
    r = idx_contigs(src + '.idx')
    data = bytearray(r.data)
    for _ in range(r.take('i')):
        at = r.at
        if r.string() == old:
            data[at:at + len(new)] = new
        bins = r.take('2i')[1]
        r.take('3i')
        r.at += 8 * (bins + 1)
    if data == r.data:
        sys.exit('no entry of %s in %s.idx' % (old.decode(), src))
    with open(dst + '.idx', 'wb') as f:
        f.write(bytes(data))


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in MODES:
        sys.exit(__doc__)
    mode, src, dst = sys.argv[1:4]
    if mode in TBI_MODES:
        return damage_tbi(mode, src, dst)
    if mode in IDX_MODES:
        return damage_idx(mode, src, dst)
    if mode in RENAMES:
        return rename_idx(mode, src, dst)
    if mode == 'generic':
        shutil.copyfile(src, dst)
        subprocess.run(['tabix', '-f', '-s1', '-b2', '-e2', dst], check=True)
        return
    with gzip.open(src, 'rb') as f:
        text = f.read()
    if mode == 'joined':
        lines = text.split(b'\n')
        contigs = b''.join(b'##contig=<ID=chrUn%d,length=1000>\n' % i for i in range(2000))
        with tempfile.TemporaryDirectory() as tmp:
            second = os.path.join(tmp, 'second.vcf.gz')
            bgzip(b'\n'.join(lines[:1]) + b'\n' + contigs + b'\n'.join(lines[1:]), second, '6')
            with open(dst, 'wb') as out:
                for part in (src, second):
                    with open(part, 'rb') as f:
                        out.write(f.read())
        shutil.copyfile(src + '.tbi', dst + '.tbi')
        return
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
