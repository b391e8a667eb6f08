"""A real SMTP server for the mail tests (Debian's python3-aiosmtpd).

Writes every accepted message to DIR/N.eml and its envelope to DIR/N.json, then prints
"READY <port>" on standard output and serves until standard input closes.

  smtpd.py DIR [--tls CERT KEY] [--starttls CERT KEY] [--auth USER:PASS] [--refuse ADDR]...
           [--reject-data]   (answers every complete message with 554, keeping nothing)
"""
import argparse
import warnings
import asyncio
import json
import logging
import os
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Handler:
    def __init__(self, folder, refuse, reject_data=False):
        self.folder = folder
        self.refuse = set(refuse)
        self.reject_data = reject_data
        self.n = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse:
            return "550 5.1.1 Empfaenger unbekannt"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.reject_data:
            return "554 5.6.0 Nachricht abgelehnt"
        self.n += 1
        base = os.path.join(self.folder, str(self.n))
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "login": session.auth_data if session.authenticated else None,
            "tls": server.transport.get_extra_info("ssl_object") is not None,
        }
        with open(base + ".json", "w") as f:
            json.dump(meta, f)
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 Message accepted"


def main():
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("--tls", nargs=2)
    ap.add_argument("--starttls", nargs=2)
    ap.add_argument("--auth")
    ap.add_argument("--refuse", action="append", default=[])
    ap.add_argument("--reject-data", action="store_true")
    a = ap.parse_args()

    kw = {}
    ssl_context = None
    if a.tls:
        ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_context.load_cert_chain(*a.tls)
    if a.starttls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*a.starttls)
        kw["tls_context"] = ctx
        kw["require_starttls"] = False
    if a.auth:
        user, pw = a.auth.split(":", 1)

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (auth_data.login.decode() == user and auth_data.password.decode() == pw)
            return AuthResult(success=ok, handled=False, auth_data=auth_data.login.decode())

        kw["authenticator"] = authenticator
        kw["auth_required"] = True
        kw["auth_require_tls"] = False
    port = free_port()
    c = Controller(Handler(a.folder, a.refuse, a.reject_data), hostname="127.0.0.1", port=port,
                   ssl_context=ssl_context, server_hostname="localhost", **kw)
    c.start()
    print("READY %d" % port, flush=True)
    sys.stdin.read()
    c.stop()


if __name__ == "__main__":
    main()
