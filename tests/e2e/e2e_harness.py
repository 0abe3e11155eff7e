"""The end-to-end harness of serve mode: the built plintera-driver started
with --serve on loopback, a browser-like WebSocket client, the HTTPS fake
account service, the fake GRBL device on a pty, and the helpers scenarios
share. Scenario modules import everything from here."""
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
API_KEY = "e2e-api-key-5b9e04c7"
MQTT_PASSWORD = "e2e-mqtt-password-c1d0"
USER = "u1"  # the user the fake account service names for /accept-user
WAIT = 30.0  # seconds: the upper bound of every wait for a condition
SKIP = 77
# Messages the driver sends on its own, with the status of an answer.
EVENT_TYPES = {"CARVE_SUCCESS", "CARVE_ERROR", "MACHINE_COMMAND_COMPLETE", "MACHINE_COMMAND_ERROR"}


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
        # The run's HOME and XDG_RUNTIME_DIR: every file in it but those in
        # `peers` (the fake services' own keys and records) is the driver's.
        self.folder = tempfile.mkdtemp(prefix="plintera-e2e-")
        self.peers = os.path.join(self.folder, "peers")
        os.mkdir(self.peers)
        self.logs = os.path.join(self.folder, "logs")
        self.children = []
        self.received = []  # every text the clients received
        self.driver = None
        self.account = None
        self.ca = None
        self.device = None
        self.store_trusted = False  # the test CA already is the system store here

    def start(self, child):
        self.children.append(child)
        return child

    # The HTTPS fake account service with a CA made for this run. The driver
    # trusts it through the system store's override for OpenSSL. A service
    # started again (on its former port, say) keeps the certificates.
    def start_account_service(self, port=0):
        folder = self.peers
        cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
        if self.ca is None:
            self.make_certificates(cert, key)
        self.requests = os.path.join(folder, "account-requests.jsonl")
        self.account = self.start(Child(["/usr/bin/python3",
                                         os.path.join(self.source, "tests/service/fake_account_service.py"),
                                         cert, key, self.requests, str(port)]))
        port = self.account.out.wait(lambda line: line.isdigit())
        check(port is not None, "the fake account service did not start: " + self.account.err.text())
        self.account_port = int(port)

    def make_certificates(self, cert, key):
        folder = self.peers
        ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
        csr, ext = os.path.join(folder, "server.csr"), os.path.join(folder, "server.ext")
        with open(ext, "w") as out:
            out.write("subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:accounts.plintera.com\nbasicConstraints=CA:FALSE\n"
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

    def account_url(self, path):
        return "https://127.0.0.1:%d%s" % (self.account_port, path)

    def start_device(self, *options):
        self.device = self.start(Child([os.path.join(self.build, "fake_grbl"), *options]))
        path = self.device.out.wait(lambda line: line.startswith("/dev/"))
        check(path is not None, "the fake device did not start: " + self.device.err.text())
        self.device_path = path

    def device_lines(self):
        return [line[2:] for line in self.device.err.text().split("\n") if line.startswith("> ")]

    def start_driver(self, extra=None, wrapper=()):
        """`wrapper` runs before the driver in its mount namespace and ends
        by executing its arguments (the driver's command line)."""
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.folder,
            "XDG_RUNTIME_DIR": self.folder,
            "DRIVER_LOG_DIR": self.logs,
            "DRIVER_WS_PORT": str(free_port()),
            # Secrets the run holds and must never show.
            "DRIVER_TOOLPATH_API_KEY": API_KEY,
            "DRIVER_MQTT_PASSWORD": MQTT_PASSWORD,
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1"),
            "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"),
        }
        env.update(extra or {})
        self.port = int(env["DRIVER_WS_PORT"])
        argv = [*wrapper, os.path.join(self.build, "plintera-driver"), "--serve"]
        if self.account is not None and not self.store_trusted:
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

    def driver_files(self):
        """Every file the driver wrote in the run: service log, diagnostics,
        task files, checkpoints; read as bytes."""
        for root, dirs, files in os.walk(self.folder):
            dirs[:] = [d for d in dirs if os.path.join(root, d) != self.peers]
            for name in files:
                path = os.path.join(root, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        yield os.path.relpath(path, self.folder), f.read()

    def check_secrets(self, secrets):
        places = {
            "standard error of the driver and its peers": "\n".join(c.err.text() for c in self.children),
            "driver standard output": "\n".join(c.out.text() for c in self.children),
            "client messages": "\n".join(self.received),
        }
        files = list(self.driver_files())
        for secret in secrets:
            for place, text in places.items():
                check(secret not in text, "a secret appears in the %s" % place)
            for name, data in files:
                check(secret.encode() not in data, "a secret appears in the file %s" % name)

    def close(self):
        for child in reversed(self.children):
            child.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


class Client:
    """A browser tab: connects from a loopback origin, answers the driver's
    heartbeat and keeps everything it receives, read on a task of its own."""

    def __init__(self, harness, origin=ORIGIN):
        self.harness = harness
        self.origin = origin
        self.inbox = []
        self.arrived = asyncio.Condition()
        self.ws = None
        self.close = None  # (code, reason) once the driver closed the connection
        self.listeners = []  # callables that see every message as it arrives
        self.frames = []  # binary messages received and not yet taken
        # A predicate on raw texts: those are neither kept nor parsed, only
        # scanned for the run's secrets (for floods a scenario only counts).
        self.skip = None
        self.skipped = 0

    async def open(self):
        self.ws = await websockets.connect("ws://127.0.0.1:%d/ws" % self.harness.port, origin=self.origin,
                                           open_timeout=WAIT, ping_interval=None, max_size=None)
        self.reader = asyncio.get_running_loop().create_task(self._read())
        hello = await self.expect(lambda m: True)
        check(hello["type"] == "APP_VERSION" and hello["status"] == "success", "greeting: %s" % hello)
        return self

    async def _read(self):
        try:
            async for text in self.ws:
                if self.skip is not None and self.skip(text):
                    self.skipped += 1
                    if any(secret in text for secret in (TOKEN, API_KEY, MQTT_PASSWORD)):
                        self.harness.received.append(text)
                    continue
                self.harness.received.append(text if isinstance(text, str) else repr(text))
                if text == "ping":
                    await self.ws.send("pong")
                    continue
                if text == "pong":
                    continue
                if isinstance(text, bytes):
                    async with self.arrived:
                        self.frames.append(text)
                        self.arrived.notify_all()
                    continue
                message = json.loads(text)
                for listener in self.listeners:
                    listener(message)
                async with self.arrived:
                    self.inbox.append(message)
                    self.arrived.notify_all()
        except websockets.ConnectionClosed:
            pass
        async with self.arrived:
            self.close = (self.ws.close_code, self.ws.close_reason)
            self.arrived.notify_all()

    async def send(self, message):
        await self.ws.send(message if isinstance(message, (str, bytes)) else json.dumps(message))

    async def expect(self, predicate, timeout=WAIT):
        """The first message received and not yet taken that the predicate holds for."""

        found = []

        def take_once():
            for i, message in enumerate(self.inbox):
                if not found and predicate(message):
                    found.append(self.inbox.pop(i))
            return bool(found)

        async with self.arrived:
            try:
                await asyncio.wait_for(self.arrived.wait_for(lambda: take_once() or self.close is not None), timeout)
            except asyncio.TimeoutError:
                raise Failed("no expected message; received %s" % self.inbox[-5:])
        if found:
            return found[0]
        raise Failed("connection closed %s; received %s" % (self.close, self.inbox[-5:]))

    async def frame(self, timeout=WAIT):
        """The first binary message received and not yet taken."""
        async with self.arrived:
            try:
                await asyncio.wait_for(self.arrived.wait_for(lambda: self.frames or self.close is not None), timeout)
            except asyncio.TimeoutError:
                raise Failed("no binary message; received %s" % self.inbox[-5:])
            if self.frames:
                return self.frames.pop(0)
        raise Failed("connection closed %s; received %s" % (self.close, self.inbox[-5:]))

    async def answer(self, action, **fields):
        """Sends an action and returns its answer: the next success or error
        that is not an event of the machine or the job."""
        await self.send(dict(action=action, **fields))
        return await self.expect(is_answer)

    async def closed(self):
        async with self.arrived:
            await asyncio.wait_for(self.arrived.wait_for(lambda: self.close is not None), WAIT)
        return self.close

    async def authenticate(self, token=TOKEN):
        await self.send({"type": "auth", "token": token})
        return await self.expect(lambda m: m.get("status") in ("success", "error"))


def is_answer(message):
    return (message.get("status") in ("success", "error") and message.get("type") not in EVENT_TYPES and
            not message.get("type", "").startswith("MACHINE_COMMAND"))


def skip_if_unsupported(answer, what):
    if unsupported(answer):
        raise Skipped("%s: %s" % (what, answer["data"]["message"]))


async def wait_until(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise Failed("timed out waiting for " + what)
        await asyncio.sleep(0.02)


# ---- steps scenarios share ------------------------------------------------------------------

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


async def connected_client(h, *device_options):
    h.start_device(*device_options)
    tab = await authenticated_client(h)
    answer = await tab.answer("registerUserInfo", userId=USER, connectionType=1)
    check(answer["status"] == "success", "registration %s" % answer)
    await connect_machine(h, tab)
    return tab


async def connect_machine(h, tab):
    """Connects the machine; returns the answer once the machine takes a program."""
    answer = await tab.answer("connect", port=h.device_path, baudRate=115200)
    skip_if_unsupported(answer, "connect")
    check((answer["status"], answer["code"], answer["data"]["state"]) == ("success", "21000005", "CONNECTED"),
          "connect %s" % answer)
    await machine_ready(tab)
    return answer


async def machine_ready(tab, control="load"):
    """Asks for the machine's controls, as the web application does, until
    `control` is offered: right after connecting, the controller is still
    busy with its own start-up queries."""
    deadline = time.monotonic() + WAIT
    while True:
        answer = await tab.answer("machineControlResult")
        if answer["status"] != "success" or answer["data"]["controls"].get(control):
            return answer
        check(time.monotonic() < deadline, "the machine never offered %s: %s" % (control, answer))
        await asyncio.sleep(0.05)


PROGRAM = "G21\nG90\nG1 X1 Y1 F600\nG1 X2 Y0\n\nG0 X0 Y0\n"


# Long enough (about 30 s of moves at --move-ms 20) that a job's end never
# comes before the steps a scenario takes while it runs.
LONG_PROGRAM = "G21\nG90\n" + "".join("G1 X%d Y%d F600\n" % (i % 10, i % 7) for i in range(1500))


async def carve_program(tab, program):
    """Uploads a program and starts it; returns without waiting for its end."""
    await tab.send(b"\x01" + program.encode())
    saved = await tab.expect(is_answer)
    skip_if_unsupported(saved, "upload")
    check(saved["type"] == "GCODE_FILE_SAVED", "upload %s" % saved)
    answer = await tab.answer("carve")
    skip_if_unsupported(answer, "carve")
    check(answer["status"] == "success", "carve %s" % answer)


async def started_long_job(h, *device_options):
    tab = await connected_client(h, "--move-ms", "20", *device_options)
    await carve_program(tab, LONG_PROGRAM)
    await wait_until(lambda: len(h.device_lines()) > 20, "the job streaming")
    # The machine controls follow the reported state: the job is under way
    # for them once a status report says the machine runs.
    await tab.expect(lambda m: m.get("type") == "DEVICE_STATUS_CHANGE" and m["data"].get("state") == "RUN")
    return tab


def batch_frame(metadata, gcode):
    head = json.dumps(metadata).encode()
    return bytes([6, len(head) >> 8, len(head) & 0xFF]) + head + gcode.encode()


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")
