"""Serve mode as its users meet it: the built plintera-driver started with
--serve on loopback, a browser-like WebSocket client, the HTTPS fake account
service, the fake GRBL device on a pty.

Usage: serve_e2e.py BUILD_DIR SOURCE_DIR SCENARIO
Exit 0 when the scenario passed, 77 when it was skipped (the reason is printed
first: a facet the running build answers as unsupported or not available), 1
when it failed. Every scenario ends with the secrets check: no token appears in
the service log, the diagnostics, the driver's standard error or any message
the client received.
"""
import asyncio
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import websockets

ORIGIN = "http://localhost:3000"
TOKEN = "e2e-token-7f3a9c51d2"
USER = "u1"  # the user the fake account service names for /accept-user
WAIT = 30.0  # seconds: the upper bound of every wait for a condition
SKIP = 77


class Skipped(Exception):
    pass


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unsupported(message):
    text = json.dumps(message.get("data"))
    return message.get("status") == "error" and ("unsupported" in text or "not available" in text)


class Lines:
    """The lines of a child's stream, read on a thread, waited on by content."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait(self, predicate, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if line is not None and predicate(line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.lines and self.lines[-1] is None):
                    return None
                self.cond.wait(remaining)

    def text(self):
        with self.cond:
            return "\n".join(line for line in self.lines if line is not None)


class Child:
    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


class Harness:
    def __init__(self, build, source):
        self.build = build
        self.source = source
        self.folder = tempfile.mkdtemp(prefix="plintera-e2e-")
        self.logs = os.path.join(self.folder, "logs")
        self.children = []
        self.received = []  # every text the clients received
        self.driver = None
        self.account = None
        self.device = None

    def start(self, child):
        self.children.append(child)
        return child

    # The HTTPS fake account service with a CA made for this run. The driver
    # trusts it through the system store's override for OpenSSL.
    def start_account_service(self):
        folder = self.folder
        ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
        key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
        ext = os.path.join(folder, "server.ext")
        with open(ext, "w") as out:
            out.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                      "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
                        "-subj", "/CN=Plintera E2E CA", "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", "keyUsage=critical,keyCertSign,cRLSign"], **quiet)
        subprocess.run(["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"], **quiet)
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                        "-out", cert, "-days", "2", "-extfile", ext], **quiet)
        self.ca = ca
        self.requests = os.path.join(folder, "account-requests.jsonl")
        self.account = self.start(Child(["/usr/bin/python3",
                                         os.path.join(self.source, "tests/service/fake_account_service.py"),
                                         cert, key, self.requests]))
        port = self.account.out.wait(lambda line: line.isdigit())
        check(port is not None, "the fake account service did not start: " + self.account.err.text())
        self.account_port = int(port)

    def account_url(self, path):
        return "https://127.0.0.1:%d%s" % (self.account_port, path)

    def start_device(self, *options):
        self.device = self.start(Child([os.path.join(self.build, "fake_grbl"), *options]))
        path = self.device.out.wait(lambda line: line.startswith("/dev/"))
        check(path is not None, "the fake device did not start: " + self.device.err.text())
        self.device_path = path

    def device_lines(self):
        return [line[2:] for line in self.device.err.text().split("\n") if line.startswith("> ")]

    def start_driver(self, extra=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.folder,
            "XDG_RUNTIME_DIR": self.folder,
            "DRIVER_LOG_DIR": self.logs,
            "DRIVER_WS_PORT": str(free_port()),
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1"),
            "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"),
        }
        env.update(extra or {})
        self.port = int(env["DRIVER_WS_PORT"])
        argv = [os.path.join(self.build, "plintera-driver"), "--serve"]
        if self.account is not None:
            argv = self.trusting_test_ca(argv)
        self.driver = self.start(Child(argv, env))
        ready = self.driver.out.wait(lambda line: line.startswith("MQTT control:"), 120)
        check(ready is not None, "the driver did not start: " + self.driver.out.text() + self.driver.err.text())

    def stop_driver(self):
        code = self.driver.stop(signal.SIGINT)
        check(code == 0, "the driver ended with %s: %s" % (code, self.driver.err.text()))
        return code

    # The account check trusts the system store only, as the installed
    # program does. The driver runs in a mount namespace of its own in which
    # the store is this run's test CA; the machine's store is left alone.
    SYSTEM_STORE = "/etc/ssl/certs/ca-certificates.crt"

    def trusting_test_ca(self, argv):
        unshare = ["unshare", "-m", "--propagation", "private"] if os.geteuid() == 0 else ["unshare", "-rm"]
        probe = subprocess.run(unshare + ["mount", "--bind", self.ca, self.SYSTEM_STORE],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if shutil.which("unshare") is None or probe.returncode != 0:
            raise Skipped("no private mount namespace here to trust the test CA of the account service")
        return unshare + ["sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"', self.ca,
                          self.SYSTEM_STORE, *argv]

    def service_log(self):
        path = os.path.join(self.logs, "native-driver.log")
        return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""

    def diagnostics(self):
        text = ""
        for root, _, files in os.walk(self.logs):
            for name in files:
                with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                    text += f.read()
        return text

    def check_secrets(self, secrets):
        places = {
            "service log and diagnostics": self.diagnostics(),
            "standard error of the driver and its peers": "\n".join(c.err.text() for c in self.children),
            "driver standard output": "\n".join(c.out.text() for c in self.children),
            "client messages": "\n".join(self.received),
        }
        for secret in secrets:
            for place, text in places.items():
                check(secret not in text, "a secret appears in the %s" % place)

    def close(self):
        for child in reversed(self.children):
            child.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


class Client:
    """A browser tab: connects from a loopback origin, keeps what it receives."""

    def __init__(self, harness, origin=ORIGIN):
        self.harness = harness
        self.origin = origin
        self.inbox = []
        self.ws = None

    async def open(self):
        self.ws = await websockets.connect("ws://127.0.0.1:%d/ws" % self.harness.port, origin=self.origin,
                                           open_timeout=WAIT, ping_interval=None, max_size=None)
        hello = await self.expect(lambda m: True)
        check(hello["type"] == "APP_VERSION" and hello["status"] == "success", "greeting: %s" % hello)
        return self

    async def send(self, message):
        await self.ws.send(message if isinstance(message, (str, bytes)) else json.dumps(message))

    async def expect(self, predicate, timeout=WAIT):
        """The first message, received before or now, that the predicate holds for."""
        for i, message in enumerate(self.inbox):
            if predicate(message):
                return self.inbox.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise Failed("no expected message; received %s" % self.inbox[-5:])
            text = await asyncio.wait_for(self.ws.recv(), remaining)
            self.harness.received.append(text if isinstance(text, str) else repr(text))
            if text in ("ping", "pong"):
                continue
            message = json.loads(text)
            if predicate(message):
                return message
            self.inbox.append(message)

    async def answer(self, action, **fields):
        """Sends an action and returns its answer (success or error of the action's type)."""
        await self.send(dict(action=action, **fields))
        return await self.expect(lambda m: m.get("status") in ("success", "error"))

    async def closed(self):
        try:
            while True:
                text = await asyncio.wait_for(self.ws.recv(), WAIT)
                self.harness.received.append(text if isinstance(text, str) else repr(text))
        except websockets.ConnectionClosed:
            return self.ws.close_code, self.ws.close_reason

    async def authenticate(self, token=TOKEN):
        await self.send({"type": "auth", "token": token})
        return await self.expect(lambda m: m.get("status") in ("success", "error"))


def skip_if_unsupported(answer, what):
    if unsupported(answer):
        raise Skipped("%s: %s" % (what, answer["data"]["message"]))


async def wait_until(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise Failed("timed out waiting for " + what)
        await asyncio.sleep(0.02)


# ---- scenarios --------------------------------------------------------------------------------


async def startup_shutdown(h):
    h.start_driver({"DRIVER_AUTH_BYPASS": "false"})
    banner = h.driver.out.wait(lambda l: l.startswith("Plintera WebSocket driver "))
    check(banner.endswith(" listening at ws://localhost:%d/ws" % h.port), "banner %r" % banner)
    tabs = [await Client(h).open() for _ in range(2)]
    h.driver.proc.send_signal(signal.SIGINT)
    for tab in tabs:
        code, reason = await tab.closed()
        check((code, reason) == (1008, "Driver shutting down"), "close %s %r" % (code, reason))
    check(h.driver.proc.wait(WAIT) == 0, "exit code %s" % h.driver.proc.returncode)
    check(" service_stopped" in h.service_log(), "service_stopped in the log")


# Tokens of clients without an Origin (tools, scripts) are checked at
# DRIVER_AUTH_URL; pages are checked at their own host's account service.
async def authenticated_client(h, path="/accept-user"):
    if h.account is None:
        h.start_account_service()
    if h.driver is None:
        h.start_driver({"DRIVER_AUTH_URL": h.account_url(path)})
    tab = await Client(h, origin=None).open()
    answer = await tab.authenticate()
    check(answer == {"status": "success", "type": "OTHER", "code": "20000001", "data": None},
          "authentication answer %s" % answer)
    return tab


async def authentication(h):
    await authenticated_client(h)
    seen = [json.loads(line) for line in open(h.requests)]
    check(["Authorization", TOKEN] in seen[-1]["headers"], "the account service was asked with the token")
    # A second tab before it authenticates: commands are refused and the tab closed.
    early = await Client(h).open()
    await early.send({"action": "home"})
    refusal = await early.expect(lambda m: True)
    check(refusal["code"] == "20020001", "early command %s" % refusal)
    code, reason = await early.closed()
    check(reason == "Authentication required", "early command closed with %s %r" % (code, reason))
    bad = await Client(h).open()
    await bad.send({"type": "auth", "token": "\x01"})
    refusal = await bad.expect(lambda m: True)
    check(refusal["code"] == "20020002", "malformed authentication %s" % refusal)
    h.stop_driver()
    # The account service refuses the token: "Authentication failed" and the tab is closed.
    h.driver = None
    h.start_driver({"DRIVER_AUTH_URL": h.account_url("/refuse")})
    refused = await Client(h, origin=None).open()
    answer = await refused.authenticate()
    check((answer["code"], answer["data"]) == ("20020003", {"message": "Authentication failed"}),
          "refused token %s" % answer)
    code, reason = await refused.closed()
    check(reason == "Authentication rejected", "close %s %r" % (code, reason))
    h.stop_driver()


async def registration(h):
    tab = await authenticated_client(h)
    answer = await tab.answer("registerUserInfo", userId=USER, connectionType=1)
    check((answer["status"], answer["code"]) == ("success", "21000001"), "registration %s" % answer)
    other = await authenticated_client(h)
    reserved = await other.answer("registerUserInfo", userId="toolpath-scope:x", connectionType=1)
    if reserved["status"] == "success":
        reserved = await other.answer("registerUserInfo", userId="", connectionType=1)
    check(reserved["status"] == "error" and reserved["code"] == "21010001", "refused registration %s" % reserved)
    h.stop_driver()


async def connected_client(h, *device_options):
    h.start_device(*device_options)
    tab = await authenticated_client(h)
    answer = await tab.answer("registerUserInfo", userId=USER, connectionType=1)
    check(answer["status"] == "success", "registration %s" % answer)
    answer = await tab.answer("connect", port=h.device_path, baudRate=115200)
    skip_if_unsupported(answer, "connect")
    check((answer["status"], answer["type"]) == ("success", "DEVICE_CONNECT"), "connect %s" % answer)
    return tab


async def connect(h):
    tab = await connected_client(h)
    answer = await tab.answer("disconnect")
    check((answer["status"], answer["code"]) == ("success", "21000006"), "disconnect %s" % answer)
    h.stop_driver()


async def manual_controls(h):
    tab = await connected_client(h, "--homing-ms", "50", "--move-ms", "20")
    for action, fields, sent in (
        ("unlock", {}, lambda l: l == "$X"),
        ("home", {}, lambda l: l == "$H"),
        ("jog", {"direction": "X", "size": 1, "feedRate": 500}, lambda l: l.startswith("$J=")),
    ):
        before = len(h.device_lines())
        answer = await tab.answer(action, **fields)
        skip_if_unsupported(answer, action)
        check(answer["status"] == "success", "%s %s" % (action, answer))
        await wait_until(lambda: any(sent(l) for l in h.device_lines()[before:]), action + " on the device")
    h.stop_driver()


PROGRAM = "G21\nG90\nG1 X1 Y1 F600\nG1 X2 Y0\n\nG0 X0 Y0\n"


async def carve(h):
    tab = await connected_client(h, "--move-ms", "5")
    await tab.send(b"\x01" + PROGRAM.encode())
    saved = await tab.expect(lambda m: m.get("status") in ("success", "error"))
    skip_if_unsupported(saved, "upload")
    check(saved["type"] == "GCODE_FILE_SAVED", "upload %s" % saved)
    before = len(h.device_lines())
    answer = await tab.answer("carve")
    skip_if_unsupported(answer, "carve")
    check(answer["status"] == "success", "carve %s" % answer)
    done = await tab.expect(lambda m: m.get("type") in ("CARVE_SUCCESS", "CARVE_ERROR"), 60)
    check(done["type"] == "CARVE_SUCCESS", "carve ended %s" % done)
    expected = [l for l in PROGRAM.split("\n") if l.strip()]
    streamed = [l for l in h.device_lines()[before:] if l in expected or l.startswith("G")]
    check(streamed == expected, "the device received %s" % streamed)
    h.stop_driver()


async def alarm(h):
    tab = await connected_client(h, "--move-ms", "5")
    await tab.send(b"\x01" + b"G21\nG1 X1 F600\nG1 X99999 F600\n")
    saved = await tab.expect(lambda m: m.get("status") in ("success", "error"))
    skip_if_unsupported(saved, "upload")
    answer = await tab.answer("carve")
    skip_if_unsupported(answer, "carve")
    done = await tab.expect(lambda m: m.get("type") in ("CARVE_SUCCESS", "CARVE_ERROR"), 60)
    check(done["type"] == "CARVE_ERROR", "a travel past the soft limits ends in %s" % done)
    h.stop_driver()


async def release_on_last_tab(h):
    first = await connected_client(h)
    second = await Client(h, origin=None).open()
    await second.authenticate()
    answer = await second.answer("registerUserInfo", userId=USER, connectionType=1)
    check(answer["status"] == "success", "second tab registration %s" % answer)
    await first.ws.close()
    answer = await second.answer("home")
    skip_if_unsupported(answer, "home")
    check(answer["status"] == "success", "the owner's second tab still drives the machine: %s" % answer)
    h.stop_driver()


SCENARIOS = {
    "startup_shutdown": startup_shutdown,
    "authentication": authentication,
    "registration": registration,
    "connect": connect,
    "manual_controls": manual_controls,
    "carve": carve,
    "alarm": alarm,
    "release_on_last_tab": release_on_last_tab,
}


def main():
    build, source, name = sys.argv[1:4]
    harness = Harness(build, source)
    try:
        asyncio.run(asyncio.wait_for(SCENARIOS[name](harness), 240))
        harness.check_secrets([TOKEN])
        print("PASS: " + name, flush=True)
        return 0
    except Skipped as e:
        print("SKIP: %s: %s" % (name, e), flush=True)
        return SKIP
    except Exception as e:  # noqa: BLE001 - every other ending is a failure with its reason
        print("FAIL: %s: %s: %s" % (name, type(e).__name__, e), flush=True)
        if harness.driver is not None:
            print("--- driver stderr\n" + harness.driver.err.text()[-4000:], flush=True)
        return 1
    finally:
        harness.close()


if __name__ == "__main__":
    sys.exit(main())
