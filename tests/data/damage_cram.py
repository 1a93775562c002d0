#!/usr/bin/env python3
"""Copies a CRAM 2.1 or 3.0 file with one damage that leaves every checksum valid, so that the file
is wrong only in what its containers and slices say. Containers are numbered from 0 after the SAM
header container; every container this touches is written again with its length, landmarks and
CRC-32s made to fit. Or copies a .crai (gzip-compressed text, as samtools writes it) with one line
damaged; its lines are numbered from 1.
Usage: damage_cram.py in.cram out.cram WHAT N [VALUE]
  slice-ref N REF        the first slice of container N names reference id REF
  slice-records N COUNT  the first slice of container N says it holds COUNT records
  container-ref N REF    container N names reference id REF (its slices unchanged)
  twice N                container N is stored twice in a row
  swap N                 containers N and N + 1 change places
  eof-after N            an end-of-file container follows container N
Usage: damage_cram.py in.cram.crai out.cram.crai WHAT N [VALUE]
  crai-field N K TEXT    field K (from 1) of line N reads TEXT
  crai-cut N             line N loses its last field
  crai-drop N            line N is left out
  crai-reverse 0         the lines come in reverse order"""
import gzip
import sys

from cramfile import SliceHeader, container_bytes, containers, version


def damage_crai(src, dst, what, which, args):
    lines = gzip.open(src, "rt").read().splitlines()
    if what != "crai-reverse" and not 1 <= which <= len(lines):
        sys.exit("no line %d in %s" % (which, src))
    if what == "crai-field":
        fields = lines[which - 1].split("\t")
        fields[int(args[0]) - 1] = args[1]
        lines[which - 1] = "\t".join(fields)
    elif what == "crai-cut":
        lines[which - 1] = "\t".join(lines[which - 1].split("\t")[:-1])
    elif what == "crai-drop":
        del lines[which - 1]
    elif what == "crai-reverse":
        lines.reverse()
    else:
        sys.exit("unknown damage " + what)
    with gzip.open(dst, "wt") as out:
        out.write("".join(line + "\n" for line in lines))
    return 0


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    src, dst, what, which = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    if what.startswith("crai-"):
        return damage_crai(src, dst, what, which, sys.argv[5:])
    if len(sys.argv) > 6:
        sys.exit(__doc__)
    value = int(sys.argv[5]) if len(sys.argv) == 6 else None
    data = open(src, "rb").read()
    v3 = version(data)[0] >= 3
    all_containers = list(containers(data))
    header, rest = all_containers[0], all_containers[1:]
    if not 0 <= which < len(rest) or rest[which].is_eof():
        sys.exit("no data container number %d in %s" % (which, src))
    if what == "swap":
        if which + 1 >= len(rest) or rest[which + 1].is_eof():
            sys.exit("no data container number %d in %s" % (which + 1, src))
        rest[which], rest[which + 1] = rest[which + 1], rest[which]
    out = [data[:header.end]]
    for number, c in enumerate(rest):
        raw = c.raw
        if number == which and what == "container-ref":
            c.ref = value
            raw = container_bytes(c, v3)
        elif number == which and what in ("slice-ref", "slice-records"):
            i = next(k for k, b in enumerate(c.blocks) if b[1] in (2, 3))
            h = SliceHeader(c.blocks[i], v3)
            if what == "slice-ref":
                h.ref = value
            else:
                h.records = value
            c.blocks[i] = h.block(v3)
            raw = container_bytes(c, v3)
        out.append(raw)
        if number == which and what == "twice":
            out.append(raw)
        elif number == which and what == "eof-after":
            out.append(rest[-1].raw)
        elif number == which and what not in ("slice-ref", "slice-records", "container-ref", "swap"):
            sys.exit("unknown damage " + what)
    if not rest[-1].is_eof() and what == "eof-after":
        sys.exit(src + " does not end with an end-of-file container")
    open(dst, "wb").write(b"".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
