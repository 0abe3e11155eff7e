"""A scripted HTTPS peer for tests, run with /usr/bin/python3.

Serves connections one after another on loopback and prints its port on the
first line of standard output. Connection i captures the request (head, plus
a body framed by Content-Length) into FOLDER/request-<i>.bin, then answers
with script entry min(i, last) of FOLDER/responses.json: a list of
{"chunks": [hex, ...], "end": "close_notify" | "tcp_close" | "hold"}. Each
chunk goes out as its own TLS record. With --silent the peer accepts TCP and
never speaks.
"""
import argparse
import json
import os
import socket
import ssl


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return data
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        rest += piece
    return head + b"\r\n\r\n" + rest


def hold(conn):
    try:
        while conn.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--folder", required=True)
    parser.add_argument("--tls13-only", action="store_true")
    parser.add_argument("--client-ca")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--ipv6", action="store_true")
    args = parser.parse_args()

    family = socket.AF_INET6 if args.ipv6 else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("::1" if args.ipv6 else "127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)

    context = None
    if not args.silent:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.tls13_only:
            context.minimum_version = ssl.TLSVersion.TLSv1_3
        if args.client_ca:
            context.verify_mode = ssl.CERT_OPTIONAL
            context.load_verify_locations(args.client_ca)

    index = 0
    while True:
        raw, _ = listener.accept()
        number = index
        index += 1
        if args.silent:
            hold(raw)
            raw.close()
            continue
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        try:
            request = read_request(conn)
            path = os.path.join(args.folder, "request-%d.bin" % number)
            with open(path + ".part", "wb") as out:
                out.write(request)
            os.rename(path + ".part", path)
            with open(os.path.join(args.folder, "responses.json")) as script:
                responses = json.load(script)
            response = responses[min(number, len(responses) - 1)]
            for chunk in response["chunks"]:
                conn.sendall(bytes.fromhex(chunk))
            end = response["end"]
            if end == "close_notify":
                conn.unwrap().close()
            elif end == "tcp_close":
                # A TCP shutdown without the TLS close notification.
                conn.shutdown(socket.SHUT_RDWR)
                conn.close()
            else:
                hold(conn)
                conn.close()
        except (OSError, ssl.SSLError):
            try:
                conn.close()
            except OSError:
                pass


if __name__ == "__main__":
    main()
