#!/usr/bin/python3
"""HTTP and HTTPS test server for the HTTP connector tests (loopback only).

Usage: http_peer.py PORT OTHER_PORT TLS_PORT CERT KEY

Listens on 127.0.0.1:PORT, 127.0.0.1:OTHER_PORT, 127.0.0.2:PORT (plain) and
127.0.0.1:TLS_PORT (TLS). Every method is accepted, whatever its case.
  /echo[...]          200, JSON: method, path, body, has_body, content_length,
                      user_agent, content_type, authorization, expect, host
  /last/echo[...]     the JSON of the last request to that echo path
  /json               200, {"temp": 21.5, "name": "probe"}
  /text               200, a body that is not JSON
  /status/N           status N, body "status N" (no Location)
  /redirect/N?to=URL  status N with Location URL
  /slow/MS            answers after MS milliseconds
  /big/BYTES          a body of BYTES bytes, streamed without a length
  /count/KEY          200, {"n": how many times KEY was asked for}
"""
import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

counts = {}
last = {}
counts_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)

    def read_body(self):
        n = self.headers.get("Content-Length")
        if n is not None:
            return self.rfile.read(int(n)), True
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return data, True
                data += self.rfile.read(size)
                self.rfile.readline()
        return b"", False

    def reply(self, status, body, ctype="application/json", extra=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        body, has_body = self.read_body()
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        head = parts[0]
        if head == "echo":
            h = self.headers
            out = {"method": self.command, "path": self.path, "body": body.decode("utf-8", "replace"),
                   "has_body": has_body, "content_length": h.get("Content-Length"),
                   "user_agent": h.get("User-Agent"), "content_type": h.get("Content-Type"),
                   "authorization": h.get("Authorization"), "expect": h.get("Expect"),
                   "host": h.get("Host")}
            with counts_lock:
                last[url.path] = out
            self.reply(200, json.dumps(out).encode())
        elif head == "last":
            with counts_lock:
                out = last.get("/" + "/".join(parts[1:]))
            if out is None:
                self.reply(404, b"nothing recorded", "text/plain")
            else:
                self.reply(200, json.dumps(out).encode())
        elif head == "json":
            self.reply(200, b'{"temp": 21.5, "name": "probe"}')
        elif head == "text":
            self.reply(200, b"this is not json", "text/plain")
        elif head == "status":
            code = int(parts[1])
            self.reply(code, b"" if code in (204, 304) else ("status %d" % code).encode(), "text/plain")
        elif head == "redirect":
            to = urllib.parse.parse_qs(url.query)["to"][0]
            self.reply(int(parts[1]), b"moved", "text/plain", {"Location": to})
        elif head == "slow":
            time.sleep(int(parts[1]) / 1000.0)
            self.reply(200, b'{"slow": true}')
        elif head == "big":
            total = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"x" * 65536
            sent = 0
            try:
                while sent < total:
                    n = min(len(chunk), total - sent)
                    self.wfile.write(chunk[:n])
                    sent += n
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
        elif head == "count":
            with counts_lock:
                counts[parts[1]] = counts.get(parts[1], 0) + 1
                n = counts[parts[1]]
            self.reply(200, json.dumps({"n": n}).encode())
        else:
            self.reply(404, b"not found", "text/plain")


def serve(server):
    server.daemon_threads = True
    server.serve_forever()


def main():
    port, other, tls_port, cert, key = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
    servers = [ThreadingHTTPServer(("127.0.0.1", port), Handler),
               ThreadingHTTPServer(("127.0.0.1", other), Handler),
               ThreadingHTTPServer(("127.0.0.2", port), Handler)]
    tls = ThreadingHTTPServer(("127.0.0.1", tls_port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
    servers.append(tls)
    threads = [threading.Thread(target=serve, args=(s,), daemon=True) for s in servers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
