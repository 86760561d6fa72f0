#!/usr/bin/env python3
"""Puts an SFTP server that speaks bare packets on its standard input and output (OpenSSH's
sftp-server) behind the text protocol's "SFTP" commands, for the tests: the body of every
"SFTP T<length> <vfs>" line read on standard input goes to the server, and every packet the
server writes comes back on standard output as one such command. Lines carry no sequence
numbers. Usage: sftp_command_peer.py VFS SERVER [ARGUMENT...]
"""
import struct
import subprocess
import sys
import threading


def read_exactly(stream, size):
    data = b""
    while len(data) < size:
        piece = stream.read(size - len(data))
        if not piece:
            return None
        data += piece
    return data


def to_server(stdin, server):
    while True:
        line = b""
        while not line.endswith(b"\r\n"):
            byte = stdin.read(1)
            if not byte:
                server.stdin.close()
                return
            line += byte
        words = line[:-2].split(b" ")
        if words[0] != b"SFTP" or not words[1].startswith(b"T"):
            raise SystemExit("unexpected command line %r" % line)
        body = read_exactly(stdin, int(words[1][1:]) + 2)
        if body is None or not body.endswith(b"\r\n"):
            raise SystemExit("short command body")
        server.stdin.write(body[:-2])
        server.stdin.flush()


def main():
    vfs = sys.argv[1].encode()
    server = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    reader = threading.Thread(target=to_server, args=(sys.stdin.buffer, server), daemon=True)
    reader.start()
    out = sys.stdout.buffer
    while True:
        head = read_exactly(server.stdout, 4)
        if head is None:
            break
        packet = head + read_exactly(server.stdout, struct.unpack(">I", head)[0])
        out.write(b"SFTP T%d %s\r\n" % (len(packet), vfs) + packet + b"\r\n")
        out.flush()
    server.wait()


if __name__ == "__main__":
    main()
