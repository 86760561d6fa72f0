#!/usr/bin/env python3
"""The far end of a start-TLS exchange over loopback, with python3's ssl module.

server PORT CERT KEY [COUNT]
    Listens on 127.0.0.1:PORT (0: a port the system picks), prints "listening <port>" and takes
    COUNT connections (1 by default), each on a thread of its own. On each it reads bytes in the
    clear up to and including the line "STARTTLS\\r\\n", then runs a TLS server on the same
    connection, reads lines up to "END\\r\\n", answers "clear=<clear bytes>|tls=<TLS bytes>\\r\\n"
    over TLS, sends its close notification and closes. Prints the same answer line on standard
    output, or "failed: <reason>" for a connection whose exchange failed, and ends once every
    connection has ended.

client PORT
    Connects to 127.0.0.1:PORT, sends "STARTTLS\\r\\n", reads the clear answer line, starts TLS
    (the server's certificate is not checked), sends "hello\\r\\n", reads one line over TLS,
    prints "clear=<answer>|tls=<line>" and closes after its close notification.
"""
import socket
import ssl
import sys
import threading


def read_line(read):
    line = b""
    while not line.endswith(b"\r\n"):
        byte = read(1)
        if not byte:
            break
        line += byte
    return line


def exchange(context, connection, report):
    # Far beyond what a peer on a loaded machine needs between two steps.
    connection.settimeout(60)
    # The answer and the close notification go at once, not the second after a delayed ACK.
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    clear = b""
    # Byte by byte: what follows the request is the client's first TLS record.
    while not clear.endswith(b"STARTTLS\r\n"):
        byte = connection.recv(1)
        if not byte:
            raise ConnectionError("connection ended in the clear")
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
    report(answer)
    try:
        tls.unwrap().close()
    except (OSError, ssl.SSLError):
        tls.close()


def serve(port, certificate, key, count):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # Level 1 accepts the test certificates, which their CA signs with GOST R 34.11-94.
    context.set_ciphers("DEFAULT:@SECLEVEL=1")
    context.load_cert_chain(certificate, key)
    printing = threading.Lock()

    def report(line):
        with printing:
            print(line, flush=True)

    def run(connection):
        try:
            with connection:
                exchange(context, connection, report)
        except (OSError, ssl.SSLError) as e:
            report("failed: %s" % e)

    with socket.create_server(("127.0.0.1", port), backlog=count) as listener:
        print("listening %d" % listener.getsockname()[1], flush=True)
        threads = []
        for _ in range(count):
            connection, _ = listener.accept()
            thread = threading.Thread(target=run, args=(connection,))
            thread.start()
            threads.append(thread)
        for thread in threads:
            thread.join()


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
        serve(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]) if len(sys.argv) > 5 else 1)
    else:
        connect(int(sys.argv[2]))
