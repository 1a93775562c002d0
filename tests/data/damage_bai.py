#!/usr/bin/env python3
"""Copies a .bai with one field changed, every other byte as it was, so that the index is wrong
only in what that field says. References are numbered from 0; bins are named by their numbers;
offsets are BGZF virtual offsets (block offset << 16 | offset in the block), given in decimal, as
0x... hexadecimal, or as linear:W for what the same reference's linear index holds for window W
(linear:W+N or linear:W-N: that moved by N).
IN and OUT may be the same file.
Usage: damage_bai.py IN OUT WHAT REF ...
  bin REF BIN NUMBER               bin BIN of reference REF is given the number NUMBER
  chunk REF BIN K begin|end VALUE  chunk K of bin BIN of reference REF begins (or ends) at VALUE
  linear REF W VALUE               the linear index of reference REF holds VALUE for window W"""
import struct
import sys


def fields(data):
    """Yields (kind, ref, bin or window, chunk, byte offset) for every bin number, chunk and
    linear entry; a chunk's offset is that of its begin, its end follows."""
    p = 8
    for ref in range(struct.unpack_from("<i", data, 4)[0]):
        n_bin = struct.unpack_from("<i", data, p)[0]
        p += 4
        for _ in range(n_bin):
            number, n_chunk = struct.unpack_from("<Ii", data, p)
            yield "bin", ref, number, None, p
            p += 8
            for k in range(n_chunk):
                yield "chunk", ref, number, k, p
                p += 16
        n_intv = struct.unpack_from("<i", data, p)[0]
        p += 4
        for w in range(n_intv):
            yield "linear", ref, w, None, p
            p += 8


def offset(data, ref, text):
    if not text.startswith("linear:"):
        return int(text, 0)
    spec = text[len("linear:"):]
    cut = max(spec.find("+"), spec.find("-"))
    window, delta = (int(spec[:cut]), int(spec[cut:], 0)) if cut > 0 else (int(spec), 0)
    for kind, r, w, _, p in fields(data):
        if (kind, r, w) == ("linear", ref, window):
            return struct.unpack_from("<Q", data, p)[0] + delta
    sys.exit("no linear entry %d of reference %d" % (window, ref))


def main():
    args = sys.argv[4:]
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    src, dst, what = sys.argv[1], sys.argv[2], sys.argv[3]
    data = bytearray(open(src, "rb").read())
    if data[:4] != b"BAI\x01":
        sys.exit(src + " is no .bai")
    ref = int(args[0])
    if what == "bin" and len(args) == 3:
        want, pack, at, value = ("bin", ref, int(args[1]), None), "<I", 0, int(args[2], 0)
    elif what == "chunk" and len(args) == 5 and args[3] in ("begin", "end"):
        want, pack = ("chunk", ref, int(args[1]), int(args[2])), "<Q"
        at, value = 0 if args[3] == "begin" else 8, offset(data, ref, args[4])
    elif what == "linear" and len(args) == 3:
        want, pack, at, value = ("linear", ref, int(args[1]), None), "<Q", 0, offset(data, ref, args[2])
    else:
        sys.exit(__doc__)
    for kind, r, i, k, p in fields(data):
        if (kind, r, i, k) == want:
            struct.pack_into(pack, data, p + at, value)
            break
    else:
        sys.exit("%s has no %s %s" % (src, what, " ".join(args[:-1])))
    open(dst, "wb").write(bytes(data))
    return 0


if __name__ == "__main__":
    sys.exit(main())
