#!/usr/bin/env python3
"""A text-protocol peer for the tests that sends what each case asks for, good or broken.

Usage: hostile_peer.py PORT STEP...

It listens on 127.0.0.1:PORT (0: a port the system picks), prints "listening <port>", takes one
connection, runs the steps in order and closes the connection. Steps:

  send=TEXT          sends TEXT, with Python escapes (\\r, \\n, \\xNN) decoded
  repeat=N:TEXT      sends TEXT N times, in pieces of at most 64 KiB
  trickle=N:TEXT     sends TEXT in pieces of N bytes, 20 ms apart
  pause=MS           waits MS milliseconds

Errors of the connection (the other side closed first) end the steps quietly.
"""
import socket
import sys
import time


def text(value):
    return value.encode("latin-1").decode("unicode_escape").encode("latin-1")


def run(connection, steps):
    for step in steps:
        kind, _, value = step.partition("=")
        if kind == "send":
            connection.sendall(text(value))
        elif kind == "repeat":
            count, _, piece = value.partition(":")
            block = text(piece) * max(1, 65536 // max(1, len(text(piece))))
            left = int(count) * len(text(piece))
            while left > 0:
                chunk = block[:left]
                connection.sendall(chunk)
                left -= len(chunk)
        elif kind == "trickle":
            size, _, piece = value.partition(":")
            data = text(piece)
            for at in range(0, len(data), int(size)):
                connection.sendall(data[at:at + int(size)])
                time.sleep(0.02)
        elif kind == "pause":
            time.sleep(int(value) / 1000)
        else:
            raise SystemExit("unknown step %r" % step)


def main():
    port, steps = int(sys.argv[1]), sys.argv[2:]
    with socket.create_server(("127.0.0.1", port)) as listener:
        print("listening %d" % listener.getsockname()[1], flush=True)
        connection, _ = listener.accept()
        with connection:
            connection.settimeout(30)
            try:
                run(connection, steps)
            except (BrokenPipeError, ConnectionResetError):
                pass


if __name__ == "__main__":
    main()
