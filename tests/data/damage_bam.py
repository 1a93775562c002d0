#!/usr/bin/env python3
"""Copies a BAM file with one fixed field of one record changed: the block that holds the record is
compressed again, every other block as it was. The record is the one at a BGZF virtual offset
(decimal, or 0x... hexadecimal), or with `last` the one at the last place the .bai beside the
input lists (the furthest end of a chunk).
Usage: damage_bam.py in.bam out.bam OFFSET|last FIELD VALUE
  FIELD: refid, pos, next_refid, next_pos or tlen (the signed 32-bit fields of the record)"""
import struct
import sys
import zlib

from damage_bai import fields

FIELDS = {"refid": 4, "pos": 8, "next_refid": 24, "next_pos": 28, "tlen": 32}


def last_listed(bai):
    data = open(bai, "rb").read()
    ends = [struct.unpack_from("<Q", data, p + 8)[0]
            for kind, _, number, k, p in fields(data)
            # The pseudo-bin's second pair holds counts, not offsets.
            if kind == "chunk" and not (number == 37450 and k == 1)]
    return max(ends)


def blocks(data):
    at = 0
    while at + 18 <= len(data):
        size = struct.unpack_from("<H", data, at + 16)[0] + 1
        yield at, size
        at += size


def main():
    if len(sys.argv) != 6 or sys.argv[4] not in FIELDS:
        sys.exit(__doc__)
    src, dst, where, field, value = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5], 0)
    offset = last_listed(src + ".bai") if where == "last" else int(where, 0)
    block_at, within = offset >> 16, offset & 0xFFFF
    data = open(src, "rb").read()
    for at, size in blocks(data):
        if at != block_at:
            continue
        plain = bytearray(zlib.decompress(data[at + 18:at + size - 8], -15))
        if within + 36 > len(plain):
            sys.exit("the record at %d does not lie whole in its block" % offset)
        struct.pack_into("<i", plain, within + FIELDS[field], value)
        packer = zlib.compressobj(6, zlib.DEFLATED, -15)
        packed = packer.compress(bytes(plain)) + packer.flush()
        block = bytearray(data[at:at + 18]) + packed
        struct.pack_into("<H", block, 16, len(block) + 8 - 1)
        block += struct.pack("<II", zlib.crc32(bytes(plain)) & 0xFFFFFFFF, len(plain))
        open(dst, "wb").write(data[:at] + bytes(block) + data[at + size:])
        return 0
    sys.exit("no BGZF block starts at byte %d of %s" % (block_at, src))


if __name__ == "__main__":
    sys.exit(main())
