"""Local stand-in for the toolpath service, for the transport tests.

Prints its port on the first line of standard output, then serves until
killed. Paths (after any base path):
  .../echo      200, JSON: method, path, headers as [name, value] in order, body length
  .../bytes/N   200 with N bytes of "x"
  .../slow      200 announcing 1 MB, then one byte every 50 ms
  .../silent    reads the request and never answers
  .../status/N  status N with a small JSON body
  .../v1/jobs   a minimal job protocol for the upload benchmark: a reservation
                (404 when the base path starts with "/direct"), the model
                upload, direct submission, a succeeded status with one
                G-code output, and that output; a submission whose fileId
                begins with "refused" is answered 422 with a message
Usage: fake_toolpath_service.py [certfile keyfile]
"""
import hashlib
import http.server
import json
import socketserver
import ssl
import sys
import time


def _file_id(body):
    try:
        file_id = json.loads(body).get("fileId")
    except (ValueError, AttributeError):
        return ""
    return file_id if isinstance(file_id, str) else ""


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

    def _jobs(self, path, body):
        rest = path.split("/v1/jobs", 1)[1]
        gcode = b"G1 X1 Y1 F600\n" * 1000
        if self.command == "POST" and rest in ("/reserve", "") and _file_id(body).startswith("refused"):
            self._send(422, json.dumps({"message": "The drawing holds no closed path"}).encode())
        elif self.command == "POST" and rest == "/reserve":
            if path.startswith("/direct"):
                self._send(404, b"{}")
                return
            job = {"jobId": "bench-upload", "state": "queued", "progress": 0, "uploadRequired": True,
                   "uploadReady": True, "uploadUrl": "/v1/jobs/bench-upload/input"}
            self._send(202, json.dumps(job).encode())
        elif self.command == "POST" and rest == "":
            self._send(202, json.dumps({"jobId": "bench-direct", "state": "queued", "progress": 0,
                                        "retryAfterMs": 100, "receivedBytes": len(body)}).encode())
        elif self.command == "PUT" and rest.endswith("/input"):
            job_id = rest.split("/")[1]
            self._send(202, json.dumps({"jobId": job_id, "state": "running", "progress": 50,
                                        "receivedBytes": len(body)}).encode())
        elif self.command == "GET" and rest.endswith("/files/1"):
            self._send(200, gcode, "text/plain")
        elif self.command == "GET" and rest.count("/") == 1:
            job_id = rest[1:]
            output = {"toolId": 1, "fileType": "gcode", "url": "/v1/jobs/%s/files/1" % job_id,
                      "bytes": len(gcode), "sha256": hashlib.sha256(gcode).hexdigest()}
            self._send(200, json.dumps({"jobId": job_id, "state": "succeeded", "progress": 100,
                                        "outputs": [output]}).encode())
        else:
            self._send(404, b"{}")

    def _handle(self):
        body = self._body()
        path = self.path
        if "/v1/jobs" in path:
            self._jobs(path, body)
        elif path.endswith("/echo"):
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
