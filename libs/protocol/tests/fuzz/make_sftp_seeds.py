#!/usr/bin/env python3
"""Makes the seeds of kstprotocol-sftp-body-writer-fuzz from OpenSSH's sftp-server: the
replies it gives, on a scratch directory, to the requests of the target's waiting operations
in their order (ids 1 to 14, then the listing's second READDIR as 15).
Usage: make_sftp_seeds.py OUTPUT_DIR [SFTP_SERVER]"""
import os
import struct
import subprocess
import sys
import tempfile


def string(b):
    return struct.pack(">I", len(b)) + b


def packet(kind, payload, rid=None):
    body = bytes([kind]) + (struct.pack(">I", rid) if rid is not None else b"") + payload
    return struct.pack(">I", len(body)) + body


def read_packet(out):
    size = struct.unpack(">I", out.read(4))[0]
    return struct.pack(">I", size) + out.read(size)


def main():
    target = sys.argv[1]
    server = sys.argv[2] if len(sys.argv) > 2 else "/usr/lib/openssh/sftp-server"
    with tempfile.TemporaryDirectory() as tree:
        with open(os.path.join(tree, "f"), "wb") as f:
            f.write(b"0123456789" * 50)
        for name in ("a", "b.txt", "c"):
            open(os.path.join(tree, name), "wb").close()
        proc = subprocess.Popen([server, "-d", tree], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ask = lambda data: (proc.stdin.write(data), proc.stdin.flush(), read_packet(proc.stdout))[2]
        version = ask(packet(1, struct.pack(">I", 3)))
        file_handle = ask(packet(3, string(b"f") + struct.pack(">II", 1, 0), 1))
        dir_handle = ask(packet(11, string(b"."), 2))
        fh, dh = file_handle[13:], dir_handle[13:]
        replies = [file_handle, dir_handle,
                   ask(packet(5, string(fh) + struct.pack(">QI", 0, 4096), 3)),
                   ask(packet(5, string(fh) + struct.pack(">QI", 0, 8), 4)),
                   ask(packet(6, string(fh) + struct.pack(">Q", 0) + string(b"data"), 5)),
                   ask(packet(13, string(b"missing"), 6)),
                   ask(packet(18, string(b"a") + string(b"b"), 7)),
                   ask(packet(12, string(dh), 8)),
                   ask(packet(14, string(b"d") + struct.pack(">I", 0), 9)),
                   ask(packet(15, string(b"d"), 10)),
                   ask(packet(17, string(b"f"), 11)),
                   ask(packet(7, string(b"f"), 12)),
                   ask(packet(8, string(fh), 13)),
                   ask(packet(4, string(fh), 14)),
                   ask(packet(12, string(dh), 15))]
        proc.stdin.close()
        proc.wait()

    def seed(name, flags, wanted, bodies):
        with open(os.path.join(target, name), "wb") as f:
            f.write(bytes([flags, wanted]))
            for body in bodies:
                f.write(struct.pack(">H", len(body)) + body)

    seed("session_whole", 127 << 1, 100, [version] + replies)
    seed("session_bytewise", 0, 2, [version] + replies)
    seed("version_given_pieces_of_7", 1 | (6 << 1), 100, replies)


if __name__ == "__main__":
    main()
