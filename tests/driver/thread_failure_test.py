#!/usr/bin/env python3
"""A run that meets bad input on one thread while the others are busy ends cleanly.

Makes bad copies of the bundled reads (one record in the middle of chr1 spoilt, so that the
walker meets it while pool jobs of earlier regions are still running): a read group the header
does not declare, a mate reference id past the header's references, record sections longer than
the record, and a BGZF block cut short in the middle of the file. Runs the real driver at -t 4 on
each of them with every algorithm whose walkers post pool jobs, several times, and requires every
run to end with its status and its message: no signal, no sanitizer report, no other error told
first.

Usage: thread_failure_test.py --driver DRIVER --data TESTS_DATA_DIR --work DIR [--repeat N]
       [--jobs N]
"""
import argparse
import concurrent.futures
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib

TIMEOUT = 300
SANITIZER = re.compile(r'(AddressSanitizer|LeakSanitizer|ThreadSanitizer|UndefinedBehaviorSanitizer|runtime error:|'
                       r'terminate called|Uncaught exception|Segmentation fault|Backtrace:)')

# Uncompressed bytes per block of the rewritten files. Stored (level 0) deflate makes a block's
# size depend on its length only, so a spoilt copy keeps every offset of its sound twin and the
# twin's index serves it.
BLOCK = 60000
EOF_BLOCK = bytes.fromhex('1f8b08040000000000ff0600424302001b0003000000000000000000')


def bgzf_block(data, level):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    payload = c.compress(data) + c.flush()
    header = struct.pack('<BBBBIBBHBBHH', 31, 139, 8, 4, 0, 0, 255, 6, 66, 67, 2, 18 + len(payload) + 8 - 1)
    return header + payload + struct.pack('<II', zlib.crc32(data) & 0xffffffff, len(data))


def write_bgzf(path, data):
    with open(path, 'wb') as f:
        for i in range(0, len(data), BLOCK):
            f.write(bgzf_block(data[i:i + BLOCK], 0))
        f.write(EOF_BLOCK)


def records(data):
    """(offset of block_size, record length with it) of every record, and the header's length."""
    l_text = struct.unpack_from('<i', data, 4)[0]
    p = 8 + l_text
    n_ref = struct.unpack_from('<i', data, p)[0]
    p += 4
    for _ in range(n_ref):
        l_name = struct.unpack_from('<i', data, p)[0]
        p += 4 + l_name + 4
    out = []
    while p < len(data):
        size = struct.unpack_from('<i', data, p)[0]
        out.append((p, 4 + size))
        p += 4 + size
    return out


def middle_record(data, recs):
    """The chr1 record nearest the middle of chr1's reads that has a read group tag."""
    chr1 = [r for r in recs if struct.unpack_from('<i', data, r[0] + 4)[0] == 0]
    for off, length in chr1[len(chr1) // 2:]:
        if data.find(b'RGZ', off, off + length) >= 0:
            return off, length
    raise SystemExit('no chr1 record with a read group')


def read_name(data, off):
    l_name = data[off + 12]
    return data[off + 36:off + 36 + l_name - 1].decode()


def spoil(data, kind):
    """The spoilt uncompressed BAM (same length) and what the driver must say about it."""
    recs = records(data)
    off, length = middle_record(data, recs)
    out = bytearray(data)
    if kind == 'undeclared_rg':
        tag = data.find(b'RGZ', off, off + length)
        end = data.index(b'\0', tag + 3)
        value = data[tag + 3:end]
        bad = value[:-1] + (b'X' if value[-1:] != b'X' else b'Y')
        out[tag + 3:end] = bad
        return bytes(out), 'Read (%s from {name}) has a readgroup (%s) not present in the BAM header' % (
            read_name(data, off), bad.decode())
    if kind == 'mate_reference':
        struct.pack_into('<i', out, off + 24, 119)
        return bytes(out), "Failed to read from {name}: record mate reference id 119 is outside the header's"
    if kind == 'sections_past_record':
        l_seq = struct.unpack_from('<i', data, off + 20)[0]
        struct.pack_into('<i', out, off + 20, l_seq + 1000)
        return bytes(out), 'Failed to read from {name}: record sections need'
    raise ValueError(kind)


def cut_block(src, dst):
    """A copy of the BGZF file `src` whose block in the middle has the second half of its
    compressed bytes zeroed; every block stays where it was, so the original index covers the
    file and the damage is found by the thread that reads that block."""
    raw = open(src, 'rb').read()
    starts, p = [], 0
    while p < len(raw):
        starts.append(p)
        p += struct.unpack_from('<H', raw, p + 16)[0] + 1
    cut = starts[len(starts) // 2]
    size = struct.unpack_from('<H', raw, cut + 16)[0] + 1
    with open(dst, 'wb') as f:
        f.write(raw[:cut + size // 2] + bytes(size - size // 2) + raw[cut + size:])


def make_inputs(data_dir, work):
    """Per kind of damage, a directory with sample.bam and tumor.bam spoilt (each with an index),
    and the message expected from each (with {name} for the file's path)."""
    made = {}
    for base in ('sample.bam', 'onco/tumor.bam'):
        src = os.path.join(data_dir, base)
        name = os.path.basename(base)
        data = gzip.decompress(open(src, 'rb').read())
        twin = os.path.join(work, 'twin', name)
        os.makedirs(os.path.dirname(twin), exist_ok=True)
        write_bgzf(twin, data)
        subprocess.run(['samtools', 'index', twin], check=True)
        for kind in ('undeclared_rg', 'mate_reference', 'sections_past_record', 'cut_block'):
            d = os.path.join(work, kind)
            os.makedirs(d, exist_ok=True)
            path = os.path.join(d, name)
            if kind == 'cut_block':
                cut_block(src, path)
                shutil.copyfile(src + '.bai', path + '.bai')
                message = 'Failed to read from {name}: '
            else:
                bad, message = spoil(data, kind)
                write_bgzf(path, bad)
                shutil.copyfile(twin + '.bai', path + '.bai')
            made[(kind, name)] = message.replace('{name}', path)
    return made


def cases(data_dir):
    """(label, input name, driver arguments after the inputs); {out} is a fresh directory."""
    ref = os.path.join(data_dir, 'ref.fa')
    table = os.path.join(data_dir, 'qualcal', 'recal.table')
    normal = os.path.join(data_dir, 'onco', 'normal.bam')
    pair = ' --tumor_sample TUMOR --normal_sample NORMAL '
    return [
        ('Haplotyper', 'sample.bam', '--algo Haplotyper {out}/o.vcf.gz'),
        ('Haplotyper gVCF -q', 'sample.bam', '-q %s --algo Haplotyper --emit_mode gvcf {out}/o.g.vcf.gz' % table),
        ('Haplotyper+Genotyper', 'sample.bam', '--algo Haplotyper {out}/h.vcf.gz --algo Genotyper {out}/g.vcf.gz'),
        ('Genotyper', 'sample.bam', '--algo Genotyper {out}/o.vcf.gz'),
        ('Realigner', 'sample.bam', '--algo Realigner {out}/o.bam'),
        ('ReadWriter', 'sample.bam', '--algo ReadWriter {out}/o.bam'),
        ('DOzoduduvodu', 'tumor.bam', '-i %s --algo DOzoduduvodu%s{out}/o.vcf.gz' % (normal, pair)),
        ('Pairvex', 'tumor.bam', '-i %s --algo Pairvex%s{out}/o.vcf.gz' % (normal, pair)),
        ('ZUviv', 'tumor.bam', '-i %s --algo ZUviv%s--call_stats_out {out}/o.cs {out}/o.vcf' % (normal, pair)),
    ], ref


def run_one(driver, ref, kind, label, bam, args, message, out):
    os.makedirs(out, exist_ok=True)
    cmd = '%s -t 4 -r %s -i %s %s' % (driver, ref, bam, args.replace('{out}', out))
    try:
        r = subprocess.run(cmd, shell=True, capture_output=True, timeout=TIMEOUT)
        status, err = r.returncode, r.stderr.decode(errors='replace')
    except subprocess.TimeoutExpired:
        status, err = 'timeout', ''
    shutil.rmtree(out, ignore_errors=True)
    problems = []
    if status not in (1, 255):
        problems.append('status %s' % status)
    if SANITIZER.search(err):
        problems.append('a report')
    lines = [l for l in err.splitlines() if message in l]
    if not lines:
        problems.append('no message "%s"' % message)
    if problems:
        return '%s on %s: %s\n  %s\n%s' % (label, kind, ', '.join(problems), cmd, err[-3000:])
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--driver', required=True)
    ap.add_argument('--data', required=True)
    ap.add_argument('--work', required=True)
    ap.add_argument('--repeat', type=int, default=3)
    ap.add_argument('--jobs', type=int, default=2)
    a = ap.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    made = make_inputs(a.data, a.work)
    table, ref = cases(a.data)
    jobs, n = [], 0
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as ex:
        for _ in range(a.repeat):
            for kind in ('undeclared_rg', 'mate_reference', 'sections_past_record', 'cut_block'):
                for label, name, args in table:
                    bam = os.path.join(a.work, kind, name)
                    out = os.path.join(a.work, 'run%d' % n)
                    n += 1
                    jobs.append(ex.submit(run_one, a.driver, ref, kind, label, bam, args, made[(kind, name)], out))
        failures = [f.result() for f in jobs if f.result()]
    for f in failures:
        print(f)
    print('%d runs, %d failed' % (len(jobs), len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
