#!/usr/bin/env python3
"""Writes an uncompressed BAM stream (a BAM file's data without BGZF, which samtools reads and
bgzip packs) with records of the input edited, each named by its read name and flag; every other
byte stays as it was. samtools' SAM parser cannot make some of these records (a read placed on a
contig without a position becomes one without coordinates there), so they are made here in the
binary layout.

Usage: edit_bam_records.py IN.bam OUT.raw NAME:FLAG:EDIT[,EDIT...] ...
  IN.bam may be BGZF or uncompressed; OUT.raw is uncompressed ('-': standard output).
  EDIT is one of
    refid=N pos=N flag=N mapq=N          a fixed field (pos 0-based; -1: none)
    cigar=10M2I89M                       the whole CIGAR (operation letters MIDNSHP=XB, or #K for code K)
    op0=K  len0=N                        the first CIGAR operation's code or length
    tag=HEX                              bytes appended to the aux tags (hexadecimal)
    cut=N                                the record's last N bytes taken off
    copy=NAME                            the record written twice, the copy renamed NAME (edits that
                                         follow apply to the copy; edits before it to both)
"""
import gzip
import struct
import sys

OPS = "MIDNSHP=XB"


def records(data):
    """(header bytes, [record bytes with their block size])."""
    text_len = struct.unpack_from("<i", data, 4)[0]
    p = 8 + text_len
    n_ref = struct.unpack_from("<i", data, p)[0]
    p += 4
    for _ in range(n_ref):
        name_len = struct.unpack_from("<i", data, p)[0]
        p += 4 + name_len + 4
    header, out = data[:p], []
    while p < len(data):
        size = struct.unpack_from("<i", data, p)[0]
        out.append(bytearray(data[p:p + 4 + size]))
        p += 4 + size
    return header, out


def name_of(rec):
    return rec[36:36 + rec[12] - 1].decode()


def flag_of(rec):
    return struct.unpack_from("<H", rec, 18)[0]


def cigar_words(text):
    words, num = [], ""
    i = 0
    while i < len(text):
        c = text[i]
        if c.isdigit():
            num += c
        elif c == "#":
            j = i + 1
            while j < len(text) and text[j].isdigit():
                j += 1
            words.append(int(num) << 4 | int(text[i + 1:j]))
            num, i = "", j
            continue
        else:
            words.append(int(num) << 4 | OPS.index(c))
            num = ""
        i += 1
    return words


def edit(rec, what):
    key, value = what.split("=", 1)
    fixed = {"refid": ("<i", 4), "pos": ("<i", 8), "mapq": ("<B", 13), "flag": ("<H", 18)}
    name_len, n_cigar = rec[12], struct.unpack_from("<H", rec, 16)[0]
    cigar_at = 36 + name_len
    if key in fixed:
        fmt, at = fixed[key]
        struct.pack_into(fmt, rec, at, int(value, 0))
    elif key in ("op0", "len0"):
        w = struct.unpack_from("<I", rec, cigar_at)[0]
        w = (w & ~0xF | int(value)) if key == "op0" else (int(value) << 4 | w & 0xF)
        struct.pack_into("<I", rec, cigar_at, w)
    elif key == "cigar":
        words = cigar_words(value)
        rec[cigar_at:cigar_at + 4 * n_cigar] = struct.pack("<%dI" % len(words), *words)
        struct.pack_into("<H", rec, 16, len(words))
    elif key == "tag":
        rec += bytes.fromhex(value)
    elif key == "cut":
        del rec[len(rec) - int(value):]
    else:
        sys.exit("unknown edit %s" % what)
    struct.pack_into("<i", rec, 0, len(rec) - 4)


def rename(rec, name):
    old = rec[12]
    rec[36:36 + old] = name.encode() + b"\0"
    rec[12] = len(name) + 1
    struct.pack_into("<i", rec, 0, len(rec) - 4)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    data = open(sys.argv[1], "rb").read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    header, recs = records(data)
    wanted = {}
    for arg in sys.argv[3:]:
        name, flag, edits = arg.split(":", 2)
        wanted[(name, int(flag))] = edits.split(",")
    out = [header]
    for rec in recs:
        edits = wanted.pop((name_of(rec), flag_of(rec)), None)
        if edits is None:
            out.append(rec)
            continue
        copy = None
        for what in edits:
            target = copy if copy is not None else rec
            if what.startswith("copy="):
                copy = bytearray(rec)
                rename(copy, what[5:])
            else:
                edit(target, what)
        out.append(rec)
        if copy is not None:
            out.append(copy)
    if wanted:
        sys.exit("no record %s" % ", ".join("%s:%d" % k for k in wanted))
    blob = b"".join(bytes(b) for b in out)
    if sys.argv[2] == "-":
        sys.stdout.buffer.write(blob)
    else:
        with open(sys.argv[2], "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main()
