#!/usr/bin/env python3
"""A hostile SFTP peer for the tests: it speaks the text protocol's "SFTP" commands on its
standard input and output and answers with bodies the test chooses.

INIT is answered with a proper VERSION 3. Every later request is answered with the next reply
given on the command line, in order; requests beyond them get no answer. A reply is the body
in hexadecimal (blanks between bytes allowed), where "{id}" stands for the request's id;
"<length>:" in front declares a longer body than the one sent, and the server then goes
silent until its input ends. Usage: hostile_sftp_server.py VFS [REPLY...]
"""
import struct
import sys


def read_command(stream):
    line = b""
    while not line.endswith(b"\r\n"):
        byte = stream.read(1)
        if not byte:
            return None
        line += byte
    words = line[:-2].split(b" ")
    if words[0] != b"SFTP" or not words[1].startswith(b"T"):
        raise SystemExit("unexpected command line %r" % line)
    size = int(words[1][1:])
    body = stream.read(size + 2)
    if len(body) != size + 2 or not body.endswith(b"\r\n"):
        raise SystemExit("short command body")
    return body[:-2]


def send(out, vfs, body, declared=None):
    out.write(b"SFTP T%d %s\r\n" % (declared if declared is not None else len(body), vfs) + body)
    if declared is None:
        out.write(b"\r\n")
    out.flush()


def main():
    vfs = sys.argv[1].encode()
    replies = sys.argv[2:]
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    while True:
        packet = read_command(stdin)
        if packet is None:
            return
        kind = packet[4]
        sys.stderr.write("request type %d, %d bytes\n" % (kind, len(packet)))
        if kind == 1:
            send(stdout, vfs, struct.pack(">IBI", 5, 2, 3))
            continue
        if not replies:
            continue
        reply = replies.pop(0)
        declared = None
        if ":" in reply:
            declared, reply = reply.split(":", 1)
            declared = int(declared)
        body = bytes.fromhex(reply.replace("{id}", packet[5:9].hex()))
        send(stdout, vfs, body, declared)
        if declared is not None:
            while stdin.read(65536):
                pass
            return


if __name__ == "__main__":
    main()
