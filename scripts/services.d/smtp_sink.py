#!/usr/bin/python3
"""SMTP sink for the mail tests (Debian python3-aiosmtpd; run with /usr/bin/python3).

STARTTLS with AUTH PLAIN/LOGIN offered only after TLS on PORT, implicit TLS with AUTH on
PORT_TLS, and on PORT_NOAUTH STARTTLS without any AUTH. Appends one JSON line per accepted
message to OUT: {"helo","mail_from","rcpt_tos","authenticated","login","tls","data"}.
A message whose data contains "REJECT-ME" is refused at the end of DATA.
Usage: smtp_sink.py HOST PORT PORT_TLS PORT_NOAUTH CERT KEY OUT USER PASS"""
import json, signal, ssl, sys, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

host, port, port_tls, port_noauth, cert, key, out, user, password = sys.argv[1:10]
lock = threading.Lock()


class Recorder:
    async def handle_DATA(self, server, session, envelope):
        data = envelope.content.decode("utf8", "replace")
        if "REJECT-ME" in data:
            return "554 5.6.0 message refused by policy"
        tls = session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None
        login = session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None
        rec = {"helo": session.host_name, "mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
               "authenticated": bool(session.authenticated), "login": login, "tls": tls, "data": data}
        with lock, open(out, "a") as f:
            f.write(json.dumps(rec) + "\n")
        return "250 OK queued"


class NoAuthRecorder(Recorder):
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return [r for r in responses if "AUTH" not in r]


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
          and auth_data.password.decode() == password)
    return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
controllers = [
    Controller(Recorder(), hostname=host, port=int(port), tls_context=ctx,
               authenticator=authenticator, auth_require_tls=True),
    # aiosmtpd does not see an implicit-TLS socket as TLS: AUTH must not wait for it.
    Controller(Recorder(), hostname=host, port=int(port_tls), ssl_context=ctx,
               server_hostname="localhost", authenticator=authenticator, auth_require_tls=False),
    # Offers no AUTH at all (aiosmtpd would otherwise list its mechanisms).
    Controller(NoAuthRecorder(), hostname=host, port=int(port_noauth), tls_context=ctx,
               auth_require_tls=False),
]
for c in controllers:
    c.start()
print(f"smtp sink ready on {port}, {port_tls}, {port_noauth}", flush=True)
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *a: stop.set())
signal.signal(signal.SIGINT, lambda *a: stop.set())
stop.wait()
for c in controllers:
    c.stop()
