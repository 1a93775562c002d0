#!/usr/bin/env python3
"""Copies a CRAM 3.0 file with the reference id in the header of the first slice of container
number N (counted from 0 after the SAM header container) set to REF, leaving the container's own
reference id as it was, and the slice header block's CRC-32 made valid again, so that the file
is damaged only in what the slice says of itself.
Usage: set_cram_slice_ref.py in.cram out.cram N REF"""
import struct
import sys
import zlib

from cramfile import containers, itf8


def block_end(buf, i):
    """The offset after the block at i (3.0: with its CRC-32), and where its data starts."""
    _, j = itf8(buf, i + 2)
    stored, j = itf8(buf, j)
    _, j = itf8(buf, j)
    return j + stored + 4, j


def main():
    src, dst, which, ref = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    data = bytearray(open(src, "rb").read())
    if data[:4] != b"CRAM" or data[4] != 3:
        sys.exit(src + " is not a CRAM 3 file")
    number = -1
    for _, records, body, _ in containers(data):
        if number == which and records > 0:
            # The compression header block, then the slice header block.
            q, _ = block_end(data, body)
            if data[q] != 0 or data[q + 1] != 2:
                sys.exit("the slice header block is compressed or not a mapped slice")
            end, start = block_end(data, q)
            old, after = itf8(data, start)
            if old > 0x7F or ref > 0x7F or after != start + 1:
                sys.exit("only one-byte reference ids can be changed")
            data[start] = ref
            struct.pack_into("<I", data, end - 4, zlib.crc32(bytes(data[q:end - 4])) & 0xFFFFFFFF)
            open(dst, "wb").write(data)
            return 0
        number += 1
    sys.exit("no container number %d with records in %s" % (which, src))


if __name__ == "__main__":
    sys.exit(main())
