"""Local stand-in for the toolpath service, for the transport tests.

Prints its port on the first line of standard output, then serves until
killed. Paths (after any base path):
  .../echo      200, JSON: method, path, headers as [name, value] in order, body length
  .../bytes/N   200 with N bytes of "x"
  .../slow      200 announcing 1 MB, then one byte every 50 ms
  .../silent    reads the request and never answers
  .../status/N  status N with a small JSON body
Usage: fake_toolpath_service.py [certfile keyfile]
"""
import http.server
import json
import socketserver
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length else b""

    def _send(self, status, payload, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def _handle(self):
        body = self._body()
        path = self.path
        if path.endswith("/echo"):
            doc = {"method": self.command, "path": path, "headers": [[k, v] for k, v in self.headers.items()],
                   "bodyLength": len(body)}
            self._send(200, json.dumps(doc).encode())
        elif "/bytes/" in path:
            self._send(200, b"x" * int(path.rsplit("/", 1)[1]), "text/plain")
        elif path.endswith("/slow"):
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            try:
                for _ in range(1000000):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
        elif path.endswith("/silent"):
            time.sleep(30)
        elif "/status/" in path:
            self._send(int(path.rsplit("/", 1)[1]), b'{"message":"status"}')
        else:
            self._send(404, b"{}")

    do_GET = do_POST = do_PUT = do_DELETE = _handle


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
