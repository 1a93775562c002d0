#!/usr/bin/env python3
"""Prints the compressed bytes of a CRAM 2.1 or 3.0 file per data series and tag: the block content
ids are named through each container's compression header, and each line shows the methods
that the blocks of that series used. Usage: cram_series.py file.cram [file2.cram]"""
import collections
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data"))
from cramfile import containers, itf8  # noqa: E402

METHODS = {0: "raw", 1: "gzip", 2: "bzip2", 3: "lzma", 4: "rans", 5: "rans4x16", 6: "arith",
           7: "fqz", 8: "tok3"}


def ext_ids(b, p):
    """Content ids of one encoding; returns (ids, new position)."""
    codec, p = itf8(b, p)
    plen, p = itf8(b, p)
    q = p
    ids = []
    if codec == 1:
        i, _ = itf8(b, q)
        ids.append(i)
    elif codec == 5:
        i, _ = itf8(b, q + 1)
        ids.append(i)
    elif codec == 4:
        a, q = ext_ids(b, q)
        c, q = ext_ids(b, q)
        ids += a + c
    return ids, p + plen


def block(b, p, crc):
    method, ctype = b[p], b[p + 1]
    cid, p = itf8(b, p + 2)
    csz, p = itf8(b, p)
    rsz, p = itf8(b, p)
    data = b[p:p + csz]
    return method, ctype, cid, csz, rsz, data, p + csz + crc


def comp_header_names(raw):
    names = {}
    p = 0
    n, p = itf8(raw, p)  # preservation map
    p += n
    n, p = itf8(raw, p)  # data series map
    end = p + n
    cnt, p = itf8(raw, p)
    while p < end:
        key = raw[p:p + 2].decode()
        ids, p = ext_ids(raw, p + 2)
        for i in ids:
            names.setdefault(i, key)
    n, p = itf8(raw, p)
    end = p + n
    cnt, p = itf8(raw, p)
    while p < end:
        k, p = itf8(raw, p)
        key = chr((k >> 16) & 255) + chr((k >> 8) & 255) + chr(k & 255)
        ids, p = ext_ids(raw, p)
        for i in ids:
            names.setdefault(i, key)
    return names


def decomp(method, data, rsz):
    if method == 0:
        return data
    if method == 1:
        import zlib
        return zlib.decompress(data, 31)
    if method == 2:
        import bz2
        return bz2.decompress(data)
    if method == 3:
        import lzma
        return lzma.decompress(data)
    raise ValueError("compression header with method %d" % method)


def scan(path):
    b = open(path, "rb").read()
    crc = 4 if b[4] >= 3 else 0
    sizes = collections.Counter()
    raws = collections.Counter()
    meth = collections.defaultdict(collections.Counter)
    count = slices = 0
    for c in containers(b):
        if c.records == 0:
            continue
        q, body_end = c.body, c.end
        count += 1
        names = {}
        while q < body_end:
            method, ctype, cid, csz, rsz, data, q = block(b, q, crc)
            if ctype == 1:
                names = comp_header_names(decomp(method, data, rsz))
                key = "(comp hdr)"
            elif ctype == 2:
                slices += 1
                key = "(slice hdr)"
            elif ctype == 5:
                key = "(core)"
            else:
                key = names.get(cid, "id%d" % cid)
            sizes[key] += csz
            raws[key] += rsz
            meth[key][METHODS.get(method, str(method))] += 1
    return sizes, raws, meth, count, slices, len(b)


def main():
    res = [scan(f) for f in sys.argv[1:]]
    keys = sorted(set().union(*[r[0].keys() for r in res]), key=lambda k: -res[0][0].get(k, 0))
    print("files:", " ".join(sys.argv[1:]))
    for r, f in zip(res, sys.argv[1:]):
        print("%s: %d bytes, %d containers, %d slices" % (f, r[5], r[3], r[4]))
    for k in keys:
        line = "%-11s" % k
        for r in res:
            m = ",".join("%s:%d" % x for x in sorted(r[2][k].items(), key=lambda x: -x[1]))
            line += " %11d %-24s" % (r[0].get(k, 0), m)
        if len(res) == 2 and res[1][0].get(k, 0):
            line += " %6.2f" % (res[0][0].get(k, 0) / res[1][0][k])
        print(line)


main()
