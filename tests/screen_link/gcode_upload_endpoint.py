"""A local stand-in for the G-code upload endpoint, run with /usr/bin/python3.

Prints its port on the first line of standard output and serves until
killed, one thread per connection. Every request is captured byte for byte
(head and the Content-Length body) into FOLDER/request-<n>.bin, n counting
from 1, written whole under a temporary name and then renamed. Paths:
  /ok...          200 {"code":200,"data":{"url":"https://cdn.example.test/g/<n>.nc"}}
  /status/N       status N with a small JSON body
  /reply/NAME     200 with the bytes of FOLDER/NAME as the body
  /big            200 with a body of 262,145 bytes
  /stall          reads the request and never answers
  /sink           like /ok, but the body is read and dropped, never captured
Usage: gcode_upload_endpoint.py FOLDER [--cert CERT --key KEY]
"""
import argparse
import itertools
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time

COUNTER = itertools.count(1)
LOCK = threading.Lock()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None, b""
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return 0


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        head, rest = read_head(conn)
        if head is None:
            return
        target = head.split(b"\r\n", 1)[0].split(b" ")[1].decode()
        length = content_length(head)
        sink = target.startswith("/sink")
        received = len(rest)
        body = [] if sink else [rest]
        while received < length:
            piece = conn.recv(1 << 20)
            if not piece:
                break
            received += len(piece)
            if not sink:
                body.append(piece)
        with LOCK:
            n = next(COUNTER)
        if not sink:
            path = os.path.join(FOLDER, "request-%d.bin" % n)
            with open(path + ".part", "wb") as out:
                out.write(head + b"\r\n\r\n" + b"".join(body))
            os.rename(path + ".part", path)
        status, payload = 200, b""
        if target.startswith("/ok") or sink:
            payload = json.dumps({"code": 200, "data": {"url": "https://cdn.example.test/g/%d.nc" % n}}).encode()
        elif target.startswith("/status/"):
            status = int(target.split("/")[2])
            payload = b'{"message":"status"}'
        elif target.startswith("/reply/"):
            with open(os.path.join(FOLDER, target.split("/")[2]), "rb") as f:
                payload = f.read()
        elif target.startswith("/big"):
            payload = b"x" * 262145
        elif target.startswith("/stall"):
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
            return
        conn.sendall(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n" % (status, len(payload)) + payload)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, context):
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        conn, address = self.socket.accept()
        if self.context is not None:
            conn = self.context.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        return conn, address

    def finish_request(self, request, client_address):
        try:
            if self.context is not None:
                request.do_handshake()
            super().finish_request(request, client_address)
        except (OSError, ssl.SSLError):
            pass


def main():
    global FOLDER
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    FOLDER = args.folder
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    server = Server(context)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
