# Serves one folder over HTTP on 127.0.0.1 (a free port), so that a page in
# it has a loopback Origin. Prints the port on the first line.
#   browser_page_server.py FOLDER
# Two more paths let a page keep a headless browser loading (which delays
# its DOM dump) while it waits for real network events: "/hold" answers
# only once "/release" was requested (or after 60 s).
import functools
import http.server
import sys
import threading

released = threading.Event()


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/hold"):
            released.wait(60)
            self.answer(b"released")
        elif self.path.startswith("/release"):
            released.set()
            self.answer(b"ok")
        else:
            super().do_GET()

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    handler = functools.partial(Handler, directory=sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
