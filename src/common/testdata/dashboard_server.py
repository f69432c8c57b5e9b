#!/usr/bin/env python3
"""Test-only HTTPS server standing in for the migration dashboard.

Usage: dashboard_server.py CERT KEY RECORD_FILE PORT_FILE
Listens on 127.0.0.1 (a free port, written to PORT_FILE once ready). Every request is appended
to RECORD_FILE as one JSON line (method, path, headers, body in base64, client port). A path
/s<code>/upload answers with that status and the body "resp-<code>" (302 also names a
Location that must not be followed).
"""
import base64
import http.server
import json
import os
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so a client may reuse its connection

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        self.record(body)
        code = 200
        parts = self.path.split("/")
        if len(parts) > 1 and parts[1].startswith("s") and parts[1][1:].isdigit():
            code = int(parts[1][1:])
        self.send_response(code)
        if code == 302:
            self.send_header("Location", "/s200/upload")
        payload = b"" if code == 204 else ("resp-%d" % code).encode()
        if code != 204:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST

    def record(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": base64.b64encode(body).decode(),
            "client_port": self.client_address[1],
        }
        with open(sys.argv[3], "a") as f:
            f.write(json.dumps(entry) + "\n")


def main():
    cert, key, _, port_file = sys.argv[1:5]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
