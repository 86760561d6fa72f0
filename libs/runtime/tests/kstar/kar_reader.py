# An independent reader of archive containers, written from the format alone: prints one line
# per entry (name, flags, size, position, compression code, digest, data record lengths) and
# writes the stored form of every first copy to OUT/<n>.stored.
# Usage: kar_reader.py ARCHIVE OUT
import hashlib
import sys

HEADER = b"KAR3" + bytes.fromhex("5AACE3A33B4E4229A32118BD4AB05B0F")

data = open(sys.argv[1], "rb").read()
out_dir = sys.argv[2]
assert data[:20] == HEADER, "file header"
assert data[-20:] == HEADER[::-1], "trailer"


def number(buf, p):
    value = 0
    while True:
        b = buf[p]
        p += 1
        value = (value << 7) | (b & 0x7F)
        if b < 0x80:
            assert value < 2**64
            return value, p


def record(p):
    length, p = number(data, p)
    kind = data[p]
    assert length > 0
    return kind, data[p + 1:p + 1 + length], p + 1 + length


def content(p):
    code, stored, pieces = 2, b"", []
    while True:
        kind, payload, p = record(p)
        if kind == 5:
            assert not pieces
            code = number(payload, 0)[0]
        elif kind == 2:
            assert len(payload) <= 1048576
            stored += payload
            pieces.append(len(payload))
        elif kind == 3:
            assert len(payload) == 20
            return code, stored, pieces, payload, p
        else:
            raise AssertionError("record %d inside a content" % kind)


control = hashlib.sha1()
p, n = 20, 0
while True:
    kind, payload, p = record(p)
    if kind == 0:
        assert payload == control.digest(), "control digest"
        assert p == len(data) - 20, "end record is last"
        break
    assert kind == 1, "header expected"
    control.update(payload)
    flags, q = number(payload, 0)
    size, q = number(payload, q)
    name = payload[q:].decode("utf-8", "surrogateescape")
    if size == 0:
        print("%s\t%d\t0\t0\t2\t%s\t" % (name, flags, "00" * 20))
        continue
    kind, ref, after = record(p)
    if kind == 4:
        pos = number(ref, 0)[0]
        code, stored, pieces, digest, _ = content(pos)
        flags |= 2
        p = after
    else:
        pos = p
        code, stored, pieces, digest, p = content(p)
        with open("%s/%d.stored" % (out_dir, n), "wb") as f:
            f.write(stored)
    print("%s\t%d\t%d\t%d\t%d\t%s\t%s" % (name, flags, size, pos, code, digest.hex(), ",".join(map(str, pieces))))
    n += 1
