#!/usr/bin/env python3
"""Copies a CRAM 2.1 file (its blocks carry no checksum) with the compression method of its first
gzip-compressed data block after the SAM header set to METHOD, which the reader cannot decode.
Usage: set_cram_block_method.py in.cram out.cram METHOD"""
import sys

from cramfile import itf8


def main():
    src, dst, method = sys.argv[1], sys.argv[2], int(sys.argv[3])
    data = bytearray(open(src, "rb").read())
    # A block header is method (1 = gzip), content type (4 external, 5 core), then the content id,
    # stored and raw sizes as ITF-8; a gzip stream (1f 8b 08) follows it directly.
    p = data.find(b"\x1f\x8b\x08", 2000)
    while p > 0:
        for q in range(p - 12, p - 3):
            if data[q] == 1 and data[q + 1] in (4, 5):
                _, i = itf8(data, q + 2)
                stored, i = itf8(data, i)
                _, i = itf8(data, i)
                if i == p and stored > 10:
                    data[q] = method
                    open(dst, "wb").write(data)
                    return 0
        p = data.find(b"\x1f\x8b\x08", p + 1)
    sys.exit("no gzip data block found in " + src)


if __name__ == "__main__":
    sys.exit(main())
