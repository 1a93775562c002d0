"""Reading the variable-length integers of a CRAM file, for the scripts that damage one on purpose."""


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


def containers(buf):
    """Each container after the file definition, as (reference id, records, body start, body end);
    the body is the container's blocks, after its header (and, from 3.0, the header's CRC-32)."""
    crc = 4 if buf[4] >= 3 else 0
    p = 26
    while p < len(buf):
        length = int.from_bytes(buf[p:p + 4], "little", signed=True)
        ref, q = itf8(buf, p + 4)
        _, q = itf8(buf, q)  # start
        _, q = itf8(buf, q)  # span
        records, q = itf8(buf, q)
        _, q = ltf8(buf, q)  # record counter
        _, q = ltf8(buf, q)  # bases
        _, q = itf8(buf, q)  # blocks
        landmarks, q = itf8(buf, q)
        for _ in range(landmarks):
            _, q = itf8(buf, q)
        q += crc
        yield ref, records, q, q + length
        p = q + length
