#!/usr/bin/env python3
"""An HTTP/1.1 server whose answers a test chooses, for behaviours a real server will not show
on demand: redirect chains, error answers, endless and stalling bodies, authentication.

Usage: scripted_http_server.py PORT_FILE SCRIPT LOG

The server listens on a free port of 127.0.0.1 that the system picks and writes its number to
PORT_FILE (written under another name and renamed) once it takes connections.

SCRIPT is a file of blocks, one per answer, separated by a line "%%". A block starts with the
line "PATH <request path>" ("*" matches every path without a script of its own); the answers
of one path are given in turn, the last one again and again. The other lines of a block:
  STATUS <code> [text]         the status line (200 by default)
  HEADER <name>: <value>       a header line, in order (may be given empty); "{port}" in the
                               value stands for the server's own port
  BODY <text>                  the body (one line; "\\n" and "\\r" stand for line ends)
  REPEAT <count>               the body is repeated so many times
  ENDLESS                      the body never ends (until the client goes)
  STALL <bytes> <seconds>      after so many body bytes the server goes silent
  AUTH <user>:<password>       other requests get 401 with a Basic challenge
  NOLENGTH                     no Content-Length; the connection closes after the body
Each request is appended to LOG as "REQUEST <method> <path> <version>", one "HEADER name:
value" line per header in arrival order, "BODY <length>" and "END".
"""
import os
import socketserver
import sys
import threading
import time
from base64 import b64encode
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def load_script(path):
    routes = {}
    with open(path, encoding="utf-8") as f:
        blocks = f.read().split("\n%%\n")
    for block in blocks:
        answer = {"status": 200, "text": None, "headers": [], "body": b"", "repeat": 1,
                  "endless": False, "stall": None, "auth": None, "nolength": False}
        route = None
        for line in block.splitlines():
            word, _, rest = line.partition(" ")
            if word == "PATH":
                route = rest
            elif word == "STATUS":
                code, _, text = rest.partition(" ")
                answer["status"], answer["text"] = int(code), text or None
            elif word == "HEADER":
                name, _, value = rest.partition(":")
                answer["headers"].append((name, value.strip()))
            elif word == "BODY":
                answer["body"] = rest.replace("\\n", "\n").replace("\\r", "\r").encode("utf-8")
            elif word == "REPEAT":
                answer["repeat"] = int(rest)
            elif word == "ENDLESS":
                answer["endless"] = True
            elif word == "STALL":
                count, seconds = rest.split()
                answer["stall"] = (int(count), float(seconds))
            elif word == "AUTH":
                answer["auth"] = "Basic " + b64encode(rest.encode("utf-8")).decode("ascii")
            elif word == "NOLENGTH":
                answer["nolength"] = True
        if route is not None:
            routes.setdefault(route, []).append(answer)
    return routes


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body_length):
        lines = ["REQUEST %s %s %s" % (self.command, self.path, self.request_version)]
        lines += ["HEADER %s: %s" % (k, v) for k, v in self.headers.items()]
        lines += ["BODY %d" % body_length, "END"]
        with self.server.lock:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write("\n".join(lines) + "\n")

    def pick(self):
        with self.server.lock:
            path = self.path if self.path in self.server.routes else "*"
            answers = self.server.routes.get(path)
            if not answers:
                return None
            turn = self.server.turns.get(path, 0)
            self.server.turns[path] = turn + 1
            return answers[min(turn, len(answers) - 1)]

    def answer(self):
        length = int(self.headers.get("Content-Length", 0) or 0)
        if length:
            self.rfile.read(length)
        self.record(length)
        answer = self.pick()
        if answer is None:
            self.send_error(404)
            return
        if answer["auth"] and self.headers.get("Authorization") != answer["auth"]:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="test"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = answer["body"] * answer["repeat"]
        self.send_response(answer["status"], answer["text"])
        for name, value in answer["headers"]:
            self.send_header(name, value.replace("{port}", str(self.server.server_port)))
        if answer["endless"] or answer["nolength"]:
            self.send_header("Connection", "close")
            self.close_connection = True
        elif answer["status"] not in (204, 304) and self.command != "HEAD":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD" or answer["status"] in (204, 304):
            return
        try:
            if answer["endless"]:
                block = (answer["body"] or b"x") * 4096
                while True:
                    self.wfile.write(block)
            stall = answer["stall"]
            if stall is not None:
                self.wfile.write(body[:stall[0]])
                self.wfile.flush()
                time.sleep(stall[1])
                body = body[stall[0]:]
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    do_GET = do_POST = do_HEAD = do_PUT = answer


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port_file, script, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
    # The port is the system's pick, so no other peer can hold it; everything is in place before
    # its number is told, the request log included.
    routes = load_script(script)
    open(log_path, "w").close()
    server = Server(("127.0.0.1", 0), Handler)
    server.routes = routes
    server.turns = {}
    server.lock = threading.Lock()
    server.log_path = log_path
    with open(port_file + ".part", "w") as f:
        f.write(str(server.server_port))
    os.rename(port_file + ".part", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
