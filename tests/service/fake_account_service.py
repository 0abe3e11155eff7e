"""A local HTTPS account service for the account-check tests.

Usage: fake_account_service.py CERT KEY REQUEST_LOG [PORT]
Listens on 127.0.0.1 with a free port (or PORT) and prints that port on the
first line of standard output. Every request is appended to REQUEST_LOG as one JSON line
(method, target, header pairs) before it is answered. The path picks the reply.
"""
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

ACCEPT = b'{"code":200,"data":true}'
ACCEPT_USER = b'{"code":200,"data":{"active":true,"userId":"u1"}}'
REFUSE = b'{"code":200,"data":false}'


def padded_accept(size):
    head = b'{"code":200,"data":true,"pad":"'
    return head + b"x" * (size - len(head) - 2) + b'"}'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        entry = {"method": self.command, "target": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()]}
        with open(self.server.request_log, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    def reply(self, status, body, extra=(), pieces=1, gap=0.0):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        step = max(1, -(-len(body) // pieces))
        for start in range(0, len(body), step):
            if gap:
                time.sleep(gap)
            self.wfile.write(body[start:start + step])
            self.wfile.flush()

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        path = url.path
        try:
            if path == "/accept":
                self.reply(200, ACCEPT)
            elif path in ("/accept-user", "/api/auth/user/validate"):
                self.reply(200, ACCEPT_USER, [("Set-Cookie", "session=fake; Path=/")])
            elif path == "/refuse":
                self.reply(200, REFUSE)
            elif path == "/redirect":
                port = self.server.server_address[1]
                self.reply(302, ACCEPT, [("Location", "https://127.0.0.1:%d/accept" % port)])
            elif path == "/status":
                self.reply(int(query["code"]), b"" if query["code"] == "204" else ACCEPT)
            elif path == "/sized":
                self.reply(200, padded_accept(int(query["bytes"])))
            elif path == "/late-headers":
                time.sleep(int(query["ms"]) / 1000.0)
                self.reply(200, ACCEPT)
            elif path == "/status-lookalike":
                # A refusal carrying a malformed header line that merely
                # starts like a status line.
                self.wfile.write(b"HTTP/1.1 401 Unauthorized\r\nHTTP/1.1: 200 OK\r\n"
                                 b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(ACCEPT)
                                 + ACCEPT)
                self.wfile.flush()
                self.close_connection = True
            elif path == "/together":
                self.reply(200, ACCEPT if self.server.together(int(query["count"])) else REFUSE)
            elif path == "/hang":
                # Tokens starting with "hang" get no answer for 30 s (the
                # request stays open); every other token is accepted.
                if self.headers.get("Authorization", "").startswith("hang"):
                    time.sleep(30)
                self.reply(200, ACCEPT)
            elif path == "/trickle":
                self.reply(200, ACCEPT_USER, pieces=int(query["pieces"]),
                           gap=int(query["gap_ms"]) / 1000.0)
            else:
                self.reply(404, b"{}")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    met = threading.Condition()
    waiting = 0
    round = 0

    def together(self, count):
        """True once `count` requests wait here at the same time; False after
        4 s without (before the client's 5 s receive time-out)."""
        with self.met:
            mine = self.round
            self.waiting += 1
            if self.waiting >= count:
                self.round += 1
                self.waiting = 0
                self.met.notify_all()
                return True
            if self.met.wait_for(lambda: self.round != mine, 4):
                return True
            self.waiting -= 1
            return False

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are part of the tests


def main():
    cert, key, request_log = sys.argv[1:4]
    server = Server(("127.0.0.1", int(sys.argv[4]) if len(sys.argv) > 4 else 0), Handler)
    server.request_log = request_log
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
