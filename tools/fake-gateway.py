#!/usr/bin/env python3
"""Stand-in messaging gateway for running Velomar locally.

Listens on 127.0.0.1:8080 (or --port) and answers the three requests the
service makes: it prints each text the bot sends as "-> <recipient>: <text>",
answers avatar queries with a picture served from itself (or with code 500
under --no-avatar, so that the service fetches its default picture), and
answers contact-list queries with two contacts. Standard library only.
"""
import argparse
import json
import struct
import sys
import time
import uuid
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


def tiny_png():
    """A 2x2 teal PNG, written with zlib alone."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\x00" + b"\x20\x96\x8c" * 2 for _ in range(2))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


PICTURE = tiny_png()
CONTACTS = {
    "5215511111111@s.whatsapp.net": {"BusinessName": "", "FirstName": "Ana", "Found": True,
                                     "FullName": "Ana Ruiz", "PushName": "Ana"},
    "5215522222222@s.whatsapp.net": {"BusinessName": "Fletes SA", "FirstName": "", "Found": True,
                                     "FullName": "", "PushName": "Fletes"},
}


class Gateway(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the real gateway
    no_avatar = False

    def log_message(self, fmt, *args):  # quiet: only the sent texts are shown
        pass

    def reply(self, status, body, content_type="application/json; charset=utf-8"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def request_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return json.loads(raw or b"{}")
        except ValueError:
            return None

    def handle_any(self):
        url = urlsplit(self.path)
        body = self.request_body()
        if url.path.startswith("/pictures/"):
            return self.reply(200, PICTURE, "image/png")
        if not parse_qs(url.query).get("token", [""])[0]:
            return self.reply(401, {"code": 401, "error": "missing token", "success": False})
        if body is None or not isinstance(body, dict):
            return self.reply(400, {"code": 400, "error": "could not decode payload", "success": False})
        if url.path == "/chat/send/text" and self.command == "POST":
            print(f"-> {body.get('Phone', '')}: {body.get('Body', '')}", flush=True)
            return self.reply(200, {"code": 200, "data": {
                "Details": "Sent", "Id": body.get("Id", ""),
                "Timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}, "success": True})
        if url.path == "/user/avatar":
            if self.no_avatar:
                return self.reply(500, {"code": 500, "error": "no profile picture", "success": False})
            host = self.headers.get("Host", "127.0.0.1")
            return self.reply(200, {"code": 200, "data": {
                "DirectPath": "/v/t61.24694-24/avatar", "ID": str(uuid.uuid4().int % 10**10),
                "Type": "image", "URL": f"http://{host}/pictures/avatar.png"}, "success": True})
        if url.path == "/user/contacts":
            return self.reply(200, {"code": 200, "data": CONTACTS, "success": True})
        return self.reply(404, b"404 page not found\n", "text/plain; charset=utf-8")

    do_GET = handle_any
    do_POST = handle_any


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--no-avatar", action="store_true",
                        help="answer avatar queries with code 500 (the service then fetches its default)")
    args = parser.parse_args()
    Gateway.no_avatar = args.no_avatar
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Gateway)
    print(f"fake gateway on http://127.0.0.1:{args.port}", file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
