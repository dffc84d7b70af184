#!/usr/bin/python3
"""A real SMTP server for the mail tests, over aiosmtpd.

Listens on --host and a free port and prints "PORT <n>" on standard output
once it accepts connections. Every received message is saved as
<dir>/msg-<n>.json and every AUTH attempt as <dir>/auth-<n>.json (written
under a temporary name and renamed, so a reader never sees half a file).

--tls CERT KEY   offer STARTTLS with that certificate
--no-auth        never offer AUTH
--plain-auth     offer AUTH before TLS as well
--user/--password  the one account that authenticates
"""

import argparse
import asyncio
import itertools
import json
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult

counter = itertools.count(1)


def save(folder, prefix, record):
    n = next(counter)
    path = os.path.join(folder, f"{prefix}-{n:04d}.json")
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(record, f)
    os.rename(tmp, path)


class Handler:
    def __init__(self, args):
        self.args = args

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.args.no_auth:
            responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        return responses

    async def handle_DATA(self, server, session, envelope):
        save(self.args.dir, "msg", {
            "ehlo": session.host_name,
            "tls": session.ssl is not None,
            "authenticated": bool(session.authenticated),
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "data": envelope.content.decode("utf-8", errors="replace"),
        })
        return "250 Message accepted"


class Authenticator:
    def __init__(self, args):
        self.args = args

    def __call__(self, server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", errors="replace")
        password = auth_data.password.decode("utf-8", errors="replace")
        save(self.args.dir, "auth", {
            "mechanism": mechanism,
            "login": login,
            "password": password,
            "tls": session.ssl is not None,
        })
        ok = login == self.args.user and password == self.args.password
        return AuthResult(success=ok, handled=False)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--dir", required=True)
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    p.add_argument("--no-auth", action="store_true")
    p.add_argument("--plain-auth", action="store_true")
    p.add_argument("--user", default="mailer")
    p.add_argument("--password", default="secret")
    args = p.parse_args()

    ctx = None
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])

    loop = asyncio.get_running_loop()
    handler = Handler(args)
    authenticator = Authenticator(args)

    def factory():
        return SMTP(handler, hostname="orvo-test-smtp", tls_context=ctx,
                    authenticator=authenticator,
                    auth_require_tls=not args.plain_auth, loop=loop)

    server = await loop.create_server(factory, host=args.host, port=0)
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    await stop
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
