#!/usr/bin/python3
"""A real relay that demands STARTTLS and PLAIN authentication, for an end-to-end run of the
SMTP client against an independent implementation.

    /usr/bin/python3 tls_relay.py CERTIFICATE KEY USER PASSWORD

Listens on 127.0.0.1 on a free port and prints "port N" once it accepts connections. For each
message it takes it prints the envelope and the message bytes (in hex), one item per line:

    from <sender>
    options <MAIL FROM parameters>
    to <recipient>            (one line per recipient)
    tls True|False
    content <hex>

It runs until it is killed.
"""

import asyncio
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class PrintingHandler:
    async def handle_DATA(self, server, session, envelope):
        lines = [f"from {envelope.mail_from}", f"options {' '.join(envelope.mail_options)}"]
        lines += [f"to {recipient}" for recipient in envelope.rcpt_tos]
        lines += [f"tls {session.ssl is not None}", f"content {envelope.original_content.hex()}"]
        print("\n".join(lines), flush=True)
        return "250 2.0.0 stored"


def check_credentials(user, password):
    def authenticator(server, session, envelope, mechanism, auth_data):
        accepted = (mechanism == "PLAIN" and isinstance(auth_data, LoginPassword)
                    and auth_data.login == user and auth_data.password == password)
        return AuthResult(success=accepted)
    return authenticator


async def serve(certificate, key, user, password):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(certificate, key)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(PrintingHandler(), hostname="relay.test", enable_SMTPUTF8=True,
                     tls_context=context, require_starttls=True, auth_required=True,
                     authenticator=check_credentials(user, password)),
        host="127.0.0.1", port=0)
    print(f"port {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    certificate, key, user, password = sys.argv[1:]
    asyncio.run(serve(certificate, key, user.encode(), password.encode()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
