#!/usr/bin/env python3
"""The far end of a start-TLS exchange over loopback, with python3's ssl module.

server PORT CERT KEY
    Listens on 127.0.0.1:PORT (0: a port the system picks), prints "listening <port>" and takes
    one connection. Reads bytes in the clear up to and including the line "STARTTLS\\r\\n",
    then runs a TLS server on the same connection, reads lines up to "END\\r\\n", answers
    "clear=<clear bytes>|tls=<TLS bytes>\\r\\n" over TLS, sends its close notification and
    closes. Prints the same answer line on standard output.

client PORT
    Connects to 127.0.0.1:PORT, sends "STARTTLS\\r\\n", reads the clear answer line, starts TLS
    (the server's certificate is not checked), sends "hello\\r\\n", reads one line over TLS,
    prints "clear=<answer>|tls=<line>" and closes after its close notification.
"""
import socket
import ssl
import sys


def read_line(read):
    line = b""
    while not line.endswith(b"\r\n"):
        byte = read(1)
        if not byte:
            break
        line += byte
    return line


def serve(port, certificate, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # Level 1 accepts the test certificates, which their CA signs with GOST R 34.11-94.
    context.set_ciphers("DEFAULT:@SECLEVEL=1")
    context.load_cert_chain(certificate, key)
    with socket.create_server(("127.0.0.1", port)) as listener:
        print("listening %d" % listener.getsockname()[1], flush=True)
        connection, _ = listener.accept()
        # Far beyond what a peer on a loaded machine needs between two steps.
        connection.settimeout(60)
        clear = b""
        # Byte by byte: what follows the request is the client's first TLS record.
        while not clear.endswith(b"STARTTLS\r\n"):
            byte = connection.recv(1)
            if not byte:
                raise SystemExit("connection ended in the clear")
            clear += byte
        tls = context.wrap_socket(connection, server_side=True)
        received = b""
        while not received.endswith(b"END\r\n"):
            data = tls.recv(4096)
            if not data:
                break
            received += data
        answer = "clear=%r|tls=%r" % (clear, received)
        tls.sendall(answer.encode() + b"\r\n")
        print(answer, flush=True)
        try:
            tls.unwrap().close()
        except (OSError, ssl.SSLError):
            tls.close()


def connect(port):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=60) as connection:
        connection.sendall(b"STARTTLS\r\n")
        answer = read_line(connection.recv)
        tls = context.wrap_socket(connection)
        tls.sendall(b"hello\r\n")
        line = read_line(tls.recv)
        print("clear=%r|tls=%r" % (answer, line), flush=True)
        try:
            tls.unwrap()
        except (OSError, ssl.SSLError):
            pass


if __name__ == "__main__":
    if sys.argv[1] == "server":
        serve(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    else:
        connect(int(sys.argv[2]))
