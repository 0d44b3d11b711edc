#!/usr/bin/python3
"""Local SMTP relay for development and tests.

Listens in plain text (no TLS, no AUTH unless asked for) and stores every
accepted message as one .eml file in a directory, with the envelope
prepended as headers:

    X-Peer: ('127.0.0.1', 40312)
    X-MailFrom: danaloka@localhost
    X-RcptTo: someone@example.com, other@example.com

With --tls-cert/--tls-key or RELAY_AUTH two more headers follow:

    X-TLS: yes                  (STARTTLS was used)
    X-Auth: <login>             (or "none")

Files are written under a temporary name and renamed, so a reader never
sees a half-written mail. Names sort by arrival time.

Options for tests:
    --port 0                   pick a free port; the "relay listening on
                               HOST:PORT" line names it
    --tls-cert F --tls-key K   offer STARTTLS with this certificate
    RELAY_AUTH=user:password   (environment) require AUTH PLAIN/LOGIN with
                               these credentials, after STARTTLS when TLS is
                               offered; kept out of the command line so that
                               it does not show in the process list
    --fail-first N             answer the first N messages after DATA with
                               --fail-reply (default a 451) instead of
                               storing them
    --reject-rcpt TEXT         refuse recipients containing TEXT with
                               --reject-reply (default a 550), every time
                               and in every session; the others of the same
                               mail are taken. A 4xx reply makes a recipient
                               that never gets through:
                                 --reject-rcpt stuck --reject-reply "450 4.2.1 Mailbox busy"
    --reply-delay MS           wait MS milliseconds before every reply (the
                               greeting included; once per reply, not per
                               line of a multi-line reply): a slow relay
    --stall SECONDS            wait this long before answering each message
                               after DATA (the first --stall-count messages
                               only, when given)

Run with Debian's python (it needs python3-aiosmtpd):
    /usr/bin/python3 tests/support/relay.py --port 2525 --maildir .local/mail
"""

import argparse
import asyncio
import functools
import itertools
import os
import signal
import ssl
import sys
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class SlowSMTP(SMTP):
    """Waits before the first line of every reply."""

    def __init__(self, handler, reply_delay, **settings):
        super().__init__(handler, **settings)
        self.reply_delay = reply_delay
        self.reply_open = False  # the last line sent announced more lines ("250-...")

    async def push(self, status):
        if not self.reply_open:
            await asyncio.sleep(self.reply_delay)
        line = status.decode("utf-8", "replace") if isinstance(status, bytes) else status
        self.reply_open = line[3:4] == "-"
        await super().push(status)


class MaildirHandler:
    def __init__(self, maildir, options):
        self.maildir = maildir
        self.options = options
        self.seq = itertools.count(1)
        self.data_seen = 0
        self.report_session = bool(options.tls_cert or options.auth)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.options.reject_rcpt and self.options.reject_rcpt in address:
            return self.options.reject_reply
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.data_seen += 1
        number = self.data_seen
        stall_count = self.options.stall_count
        if self.options.stall > 0 and (stall_count == 0 or number <= stall_count):
            print(f"stalling {self.options.stall}s on message {number}", flush=True)
            await asyncio.sleep(self.options.stall)
        if number <= self.options.fail_first:
            print(f"failing message {number}: {self.options.fail_reply}", flush=True)
            return self.options.fail_reply
        content = envelope.original_content or envelope.content or b""
        if isinstance(content, str):
            content = content.encode("utf-8", "surrogateescape")
        head = (
            f"X-Peer: {session.peer!r}\r\n"
            f"X-MailFrom: {envelope.mail_from}\r\n"
            f"X-RcptTo: {', '.join(envelope.rcpt_tos)}\r\n"
        )
        if self.report_session:
            login = "none"
            if session.authenticated and isinstance(session.auth_data, LoginPassword):
                login = session.auth_data.login.decode("utf-8", "replace")
            head += f"X-TLS: {'yes' if session.ssl else 'no'}\r\nX-Auth: {login}\r\n"
        head = head.encode("utf-8", "surrogateescape")
        now = time.time()
        stamp = time.strftime("%Y%m%dT%H%M%S", time.gmtime(now))
        name = f"{stamp}.{int(now * 1e6) % 1000000:06d}-{os.getpid()}-{next(self.seq):06d}"
        tmp = os.path.join(self.maildir, f".{name}.tmp")
        final = os.path.join(self.maildir, f"{name}.eml")
        with open(tmp, "wb") as f:
            f.write(head)
            f.write(content)
        os.rename(tmp, final)
        print(f"stored {final} from={envelope.mail_from} to={','.join(envelope.rcpt_tos)}",
              flush=True)
        return "250 Message accepted for delivery"


def make_authenticator(expected):
    user, _, password = expected.partition(":")

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == user.encode() and auth_data.password == password.encode())
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    return authenticate


async def serve(options, maildir):
    loop = asyncio.get_running_loop()
    handler = MaildirHandler(maildir, options)
    settings = dict(hostname="localhost", enable_SMTPUTF8=True, loop=loop)
    if options.tls_cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(options.tls_cert, options.tls_key)
        settings["tls_context"] = context
    if options.auth:
        settings["auth_required"] = True
        settings["auth_require_tls"] = bool(options.tls_cert)
        settings["authenticator"] = make_authenticator(options.auth)
    if options.reply_delay > 0:
        make_session = functools.partial(SlowSMTP, handler, options.reply_delay / 1000, **settings)
    else:
        make_session = functools.partial(SMTP, handler, **settings)
    server = await loop.create_server(
        make_session, host=options.host, port=options.port, reuse_address=True)
    port = server.sockets[0].getsockname()[1]
    print(f"relay listening on {options.host}:{port}, storing mail in {maildir}", flush=True)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    async with server:
        await stop.wait()
    print("relay stopped", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--maildir", required=True)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--fail-first", type=int, default=0)
    ap.add_argument("--fail-reply", default="451 4.3.0 Temporarily unable to accept the message")
    ap.add_argument("--reject-rcpt")
    ap.add_argument("--reject-reply", default="550 5.1.1 Mailbox unavailable")
    ap.add_argument("--stall", type=float, default=0)
    ap.add_argument("--stall-count", type=int, default=0)
    ap.add_argument("--reply-delay", type=float, default=0)
    args = ap.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        ap.error("--tls-cert and --tls-key go together")
    args.auth = os.environ.get("RELAY_AUTH", "")
    maildir = os.path.abspath(args.maildir)
    os.makedirs(maildir, exist_ok=True)
    try:
        asyncio.run(serve(args, maildir))
    except OSError as e:
        print(f"relay: cannot listen on {args.host}:{args.port}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
