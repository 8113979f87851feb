#!/usr/bin/env python3
"""Small HTTPS server on 127.0.0.1 for tests.

Usage: https_server.py CERT KEY ROUTES LOG

ROUTES is a JSON file, re-read on every request, mapping a path to
{"status": int, "body": str, "headers": {name: value}, "delay": seconds,
"file": path (the body read from that file instead of "body"),
"trickle": [bytes, seconds] (the body sent in pieces of that size with that
pause after each), "endless": bytes (zeros sent in pieces of that size until
the client goes, with no Content-Length; at most 256 MiB, so that a client
that never stops cannot fill the disk), "endless_header": bytes (one header
line whose value never ends, sent in pieces of that size, at most 256 MiB),
"header_lines": count (that many extra header lines of 100 bytes each)}.
Unknown paths answer 404. Each request is appended to LOG as one JSON line
{"method", "path", "headers", "body"}. The chosen port is printed on the
first line of standard output once the server listens.
"""

import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERT, KEY, ROUTES, LOG = sys.argv[1:5]
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with log_lock, open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": {k: v for k, v in self.headers.items()},
                                "body": body.decode("utf-8", "replace")}) + "\n")
        try:
            with open(ROUTES, encoding="utf-8") as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.path, {"status": 404, "body": "not found"})
        time.sleep(route.get("delay", 0))
        if "file" in route:
            with open(route["file"], "rb") as f:
                data = f.read()
        else:
            data = route.get("body", "").encode("utf-8")
        if "endless_header" in route:
            self.close_connection = True
            piece = b"a" * int(route["endless_header"])
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nX-Endless: ")
                for _ in range((256 << 20) // len(piece)):
                    self.wfile.write(piece)
            except OSError:
                pass
            return
        self.send_response(route.get("status", 200))
        for i in range(int(route.get("header_lines", 0))):
            self.send_header("X-Line-%06d" % i, "b" * 86)
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        status = route.get("status", 200)
        if "endless" in route:
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            piece = b"\0" * int(route["endless"])
            try:
                for _ in range((256 << 20) // len(piece)):
                    self.wfile.write(piece)
            except OSError:
                pass
            return
        if status != 204 and status >= 200:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if status == 204:
            return
        trickle = route.get("trickle")
        if not trickle:
            self.wfile.write(data)
            return
        size, pause = trickle
        for i in range(0, len(data), size):
            self.wfile.write(data[i:i + size])
            self.wfile.flush()
            time.sleep(pause)

    do_GET = answer
    do_POST = answer


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up early (time limits, killed curl)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
