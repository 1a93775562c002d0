"""Reading and writing the containers of a CRAM 2.1 or 3.0 file, for the scripts that damage one
on purpose and for the per-series bench report."""
import struct
import zlib


def itf8(buf, i):
    """The ITF-8 integer at buf[i] and the offset after it."""
    c = buf[i]
    if c < 0x80:
        return c, i + 1
    if c < 0xC0:
        return ((c & 0x3F) << 8) | buf[i + 1], i + 2
    if c < 0xE0:
        return ((c & 0x1F) << 16) | (buf[i + 1] << 8) | buf[i + 2], i + 3
    if c < 0xF0:
        return ((c & 0x0F) << 24) | (buf[i + 1] << 16) | (buf[i + 2] << 8) | buf[i + 3], i + 4
    v = ((c & 0x0F) << 28) | (buf[i + 1] << 20) | (buf[i + 2] << 12) | (buf[i + 3] << 4) | (buf[i + 4] & 0x0F)
    return (v - (1 << 32) if v >= (1 << 31) else v), i + 5


def ltf8(buf, i):
    """The LTF-8 integer at buf[i] and the offset after it."""
    c = buf[i]
    n = 0
    while n < 8 and c & (0x80 >> n):
        n += 1
    v = c & (0xFF >> (n + 1)) if n < 8 else 0
    for k in range(n):
        v = (v << 8) | buf[i + 1 + k]
    return v, i + 1 + n


def put_itf8(v):
    """The shortest ITF-8 spelling of v (every negative number takes five bytes)."""
    u = v & 0xFFFFFFFF
    if u < 0x80:
        return bytes([u])
    if u < 0x4000:
        return bytes([0x80 | u >> 8, u & 0xFF])
    if u < 0x200000:
        return bytes([0xC0 | u >> 16, u >> 8 & 0xFF, u & 0xFF])
    if u < 0x10000000:
        return bytes([0xE0 | u >> 24, u >> 16 & 0xFF, u >> 8 & 0xFF, u & 0xFF])
    return bytes([0xF0 | u >> 28, u >> 20 & 0xFF, u >> 12 & 0xFF, u >> 4 & 0xFF, u & 0x0F])


def put_ltf8(v):
    """The shortest LTF-8 spelling of a non-negative v below 2**56."""
    for n in range(8):
        if v < 1 << (7 * (n + 1)):
            head = (0xFF00 >> n) & 0xFF
            rest = v.to_bytes(n + 1, "big")
            return bytes([head | rest[0]]) + rest[1:]
    raise ValueError("LTF-8 value too large for these scripts: %d" % v)


class Container:
    """One container: its header numbers, its blocks (each the bytes as stored), the bytes it
    takes in the file (header included) and the offsets of its blocks (body) and of its end."""

    def __init__(self, offset, raw, fields, landmarks, blocks, body):
        self.offset, self.raw, self.landmarks, self.blocks, self.body = offset, raw, landmarks, blocks, body
        (self.ref, self.start, self.span, self.records, self.counter, self.bases) = fields
        self.end = offset + len(raw)

    def is_eof(self):
        return self.ref == -1 and self.start == 4542278 and self.records == 0


def _numbers(v3):
    """The reader of the record counter: LTF-8 from 3.0 on, ITF-8 before."""
    return ltf8 if v3 else itf8


def block_at(buf, i, v3):
    """(method, content type, data start, data end, block end) of the block at buf[i]."""
    method, ctype = buf[i], buf[i + 1]
    _, j = itf8(buf, i + 2)  # content id
    comp, j = itf8(buf, j)
    raw, j = itf8(buf, j)
    stored = raw if method == 0 else comp
    return method, ctype, j, j + stored, j + stored + (4 if v3 else 0)


def version(buf):
    """(major, minor) of the file, which must be 2.1 or 3.0."""
    if buf[:4] != b"CRAM" or (buf[4], buf[5]) not in ((2, 1), (3, 0)):
        raise ValueError("not a CRAM 2.1 or 3.0 file")
    return buf[4], buf[5]


def containers(buf):
    """Each container after the file definition, in file order (the SAM header container first)."""
    v3 = version(buf)[0] >= 3
    p = 26
    while p < len(buf):
        length = int.from_bytes(buf[p:p + 4], "little", signed=True)
        ref, q = itf8(buf, p + 4)
        start, q = itf8(buf, q)
        span, q = itf8(buf, q)
        records, q = itf8(buf, q)
        counter, q = _numbers(v3)(buf, q)
        bases, q = ltf8(buf, q)
        nblocks, q = itf8(buf, q)
        nlandmarks, q = itf8(buf, q)
        landmarks = []
        for _ in range(nlandmarks):
            mark, q = itf8(buf, q)
            landmarks.append(mark)
        q += 4 if v3 else 0
        blocks, b = [], q
        for _ in range(nblocks):
            end = block_at(buf, b, v3)[4]
            blocks.append(bytes(buf[b:end]))
            b = end
        yield Container(p, bytes(buf[p:q + length]), (ref, start, span, records, counter, bases), landmarks, blocks, q)
        p = q + length


def block(method, ctype, cid, data, v3, raw_size=None):
    """A block of stored bytes `data` (with its CRC-32 from 3.0 on)."""
    head = bytes([method, ctype]) + put_itf8(cid) + put_itf8(len(data)) + put_itf8(len(data) if raw_size is None else raw_size)
    out = head + data
    return out + struct.pack("<I", zlib.crc32(out) & 0xFFFFFFFF) if v3 else out


def container_bytes(c, v3):
    """The container `c` written again from its numbers and blocks: length, landmarks and CRC-32s
    made to fit the blocks as they are now."""
    body = b"".join(c.blocks)
    # Landmarks: where each slice header block starts, counted from the end of the header.
    marks, at = [], 0
    for blk in c.blocks:
        if blk[1] in (2, 3):
            marks.append(at)
        at += len(blk)
    head = struct.pack("<i", len(body)) + put_itf8(c.ref) + put_itf8(c.start) + put_itf8(c.span) + put_itf8(c.records)
    head += (put_ltf8(c.counter) if v3 else put_itf8(c.counter)) + put_ltf8(c.bases)
    head += put_itf8(len(c.blocks)) + put_itf8(len(marks)) + b"".join(put_itf8(m) for m in marks)
    if v3:
        head += struct.pack("<I", zlib.crc32(head) & 0xFFFFFFFF)
    return head + body


class SliceHeader:
    """The numbers at the start of a RAW slice header block and the bytes after them."""

    def __init__(self, blk, v3):
        method, ctype, data, end, _ = block_at(blk, 0, v3)
        if method != 0:
            raise ValueError("the slice header block is compressed")
        self.ctype, self.cid = ctype, itf8(blk, 2)[0]
        q = data
        if ctype == 2:
            self.ref, q = itf8(blk, q)
            self.start, q = itf8(blk, q)
            self.span, q = itf8(blk, q)
        self.records, q = itf8(blk, q)
        self.counter, q = _numbers(v3)(blk, q)
        self.rest = bytes(blk[q:end])

    def block(self, v3):
        data = b""
        if self.ctype == 2:
            data = put_itf8(self.ref) + put_itf8(self.start) + put_itf8(self.span)
        data += put_itf8(self.records) + (put_ltf8(self.counter) if v3 else put_itf8(self.counter))
        return block(0, self.ctype, self.cid, data + self.rest, v3)
