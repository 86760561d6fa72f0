#!/usr/bin/env python3
"""A local SMTP server for tests (aiosmtpd) that keeps every message it accepts.

Usage: smtp_server.py PORT DIR [--smtps CERT KEY] [--starttls CERT KEY] [--auth USER:PASSWORD]
                      [--ipv6]

It listens on 127.0.0.1:PORT ([::1]:PORT with --ipv6) and prints "listening <port>" once it
does. PORT 0 is a port the system picks; any other is bound with SO_REUSEPORT, so that the
caller may hold it until then.

--smtps speaks TLS from the first byte; --starttls requires STARTTLS before the mail; --auth
requires a login (PLAIN or LOGIN) with these credentials. Each accepted message N is written to
DIR as message-N.env ("FROM <sender>", one "TO <recipient>" per recipient, "AUTH <login>" after
a login) and then message-N.eml, the data exactly as received (lines end with CR LF, dots
unstuffed).
"""
import asyncio
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Store:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.directory, "message-%d" % self.count)
        lines = ["FROM " + envelope.mail_from] + ["TO " + r for r in envelope.rcpt_tos]
        if session.authenticated:
            lines.append("AUTH " + str(session.auth_data, "utf-8"))
        with open(base + ".env", "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        with open(base + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".tmp", base + ".eml")
        return "250 Message accepted"


def main():
    port, directory, args = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    smtps = starttls = None
    credentials = None
    host = "127.0.0.1"
    while args:
        option = args.pop(0)
        if option in ("--smtps", "--starttls"):
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(args.pop(0), args.pop(0))
            if option == "--smtps":
                smtps = context
            else:
                starttls = context
        elif option == "--auth":
            user, _, password = args.pop(0).partition(":")
            credentials = (user.encode("utf-8"), password.encode("utf-8"))
        elif option == "--ipv6":
            host = "::1"

    def authenticate(server, session, envelope, mechanism, data):
        ok = isinstance(data, LoginPassword) and (data.login, data.password) == credentials
        return AuthResult(success=ok, handled=False, auth_data=data.login if ok else None)

    store = Store(directory)

    def factory():
        return SMTP(store, hostname="smtp.test", tls_context=starttls, require_starttls=starttls is not None,
                    auth_required=credentials is not None, auth_require_tls=False,
                    authenticator=authenticate if credentials else None)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(
        loop.create_server(factory, host, port, ssl=smtps, reuse_port=port != 0))
    print("listening %d" % server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
