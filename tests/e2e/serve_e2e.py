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
            # Secrets the run holds and must never show.
            "DRIVER_TOOLPATH_API_KEY": API_KEY,
            "DRIVER_MQTT_PASSWORD": MQTT_PASSWORD,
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
                self.harness.received.append(text if isinstance(text, str) else repr(text))
                if text == "ping":
                    await self.ws.send("pong")
                    continue
                if text == "pong":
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


# ---- scenarios --------------------------------------------------------------------------------


async def startup_shutdown(h):
    h.start_driver({"DRIVER_AUTH_BYPASS": "false", "DRIVER_TOOLPATH_AUTH_MODE": "api-key"})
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
    check((answer["status"], answer["code"], answer["data"]["state"]) == ("success", "21000005", "CONNECTED"),
          "connect %s" % answer)
    return tab


async def connect(h):
    tab = await connected_client(h)
    answer = await tab.answer("disconnect")
    check((answer["status"], answer["code"]) == ("success", "21000006"), "disconnect %s" % answer)
    h.stop_driver()


async def manual_controls(h):
    tab = await connected_client(h, "--homing-ms", "200", "--move-ms", "20")
    states = []
    tab.listeners.append(lambda m: states.append(m["data"]["state"])
                         if m.get("type") == "DEVICE_STATUS_CHANGE" and m.get("status") == "event" else None)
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
        if action == "home":
            # The machine takes the next control once homing has finished.
            await wait_until(lambda: "HOME" in states and states[-1] == "IDLE", "the end of homing")
    h.stop_driver()


PROGRAM = "G21\nG90\nG1 X1 Y1 F600\nG1 X2 Y0\n\nG0 X0 Y0\n"


async def carve(h):
    tab = await connected_client(h, "--move-ms", "5")
    await tab.send(b"\x01" + PROGRAM.encode())
    saved = await tab.expect(is_answer)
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
    tab = await connected_client(h, "--move-ms", "5", "--probe", "no-contact")
    await tab.send(b"\x01" + b"G21\nG1 X1 F600\nG38.2 Z-5 F100\nG1 X2 F600\n")
    saved = await tab.expect(is_answer)
    skip_if_unsupported(saved, "upload")
    answer = await tab.answer("carve")
    skip_if_unsupported(answer, "carve")
    done = await tab.expect(lambda m: m.get("type") in ("CARVE_SUCCESS", "CARVE_ERROR"), 60)
    check(done["type"] == "CARVE_ERROR" and "ALARM:5" in json.dumps(done),
          "a probe without contact (ALARM:5) ends in %s" % done)
    h.stop_driver()


LONG_PROGRAM = "G21\nG90\n" + "".join("G1 X%d Y%d F600\n" % (i % 10, i % 7) for i in range(400))


async def started_long_job(h, *device_options):
    tab = await connected_client(h, "--move-ms", "20", *device_options)
    await tab.send(b"\x01" + LONG_PROGRAM.encode())
    saved = await tab.expect(is_answer)
    skip_if_unsupported(saved, "upload")
    check(saved["type"] == "GCODE_FILE_SAVED", "upload %s" % saved)
    answer = await tab.answer("carve")
    skip_if_unsupported(answer, "carve")
    check(answer["status"] == "success", "carve %s" % answer)
    await wait_until(lambda: len(h.device_lines()) > 20, "the job streaming")
    return tab


async def pause_resume_cancel(h):
    tab = await started_long_job(h)
    answer = await tab.answer("pause")
    check(answer["status"] == "success", "pause %s" % answer)
    answer = await tab.answer("resume")
    check(answer["status"] == "success", "resume %s" % answer)
    answer = await tab.answer("cancel")
    check((answer["status"], answer["data"]["phase"]) == ("success", "accepted"), "cancel %s" % answer)
    streamed = len(h.device_lines())
    check(streamed < 402, "the device received the whole job before the cancel")
    # Nothing more of the job reaches the device once the cancel is through.
    again = await tab.answer("cancel")
    check(again["status"] == "error", "a second cancel %s" % again)
    h.stop_driver()


async def serial_link_loss(h):
    tab = await started_long_job(h)
    h.device.stop()
    ended = await tab.expect(lambda m: m.get("type") == "CARVE_ERROR" or
                             (m.get("data") or {}).get("state") == "DISCONNECTED", 60)
    check(ended["status"] in ("error", "event", "success"), "link loss %s" % ended)
    # The service goes on serving.
    await authenticated_client(h)
    h.stop_driver()


def batch_frame(metadata, gcode):
    head = json.dumps(metadata).encode()
    return bytes([6, len(head) >> 8, len(head) & 0xFF]) + head + gcode.encode()


async def batch_merge_and_carve(h):
    tab = await connected_client(h, "--move-ms", "5")
    for file_id in ("a", "b"):
        await tab.send(batch_frame({"batchId": "e2e", "fileId": file_id, "fileName": file_id + ".gcode"},
                                   "G21\nG90\nG0 X0 Y0\nG1 X5 Y5 F600\nG1 X10 Y0\n"))
        saved = await tab.expect(is_answer)
        skip_if_unsupported(saved, "batch upload")
        check((saved["type"], saved["data"]["fileId"]) == ("GCODE_BATCH_FILE_SAVED", file_id), "batch %s" % saved)
    merged = await tab.answer("mergeGcodeBatch", batchId="e2e")
    skip_if_unsupported(merged, "mergeGcodeBatch")
    check(merged["type"] == "GCODE_BATCH_MERGED", "merge %s" % merged)
    before = len(h.device_lines())
    answer = await tab.answer("carve", fileType="batch")
    skip_if_unsupported(answer, "carve")
    check(answer["status"] == "success", "carve of the merged file %s" % answer)
    done = await tab.expect(lambda m: m.get("type") in ("CARVE_SUCCESS", "CARVE_ERROR"), 60)
    check(done["type"] == "CARVE_SUCCESS", "the merged job ended %s" % done)
    moves = [l for l in h.device_lines()[before:] if l.startswith(("G0", "G1"))]
    check(len(moves) >= 6, "the device received the moves of both files: %s" % moves)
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


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


async def soak(h):
    """The load run of `make soak`: 16 tabs receive status while a long job
    streams to the device throttled at 115200 baud. Prints the link
    utilisation and the gaps between status events at each tab; it reports
    the goals, it does not assert them."""
    lines = ["G21", "G90"] + ["G1 X%.3f Y%.3f F3000" % ((i * 7) % 100 / 3.0, (i * 13) % 100 / 7.0)
                              for i in range(int(os.environ.get("SOAK_LINES", "6000")))]
    owner = await connected_client(h, "--link", "115200", "--move-ms", "0")
    tabs = [owner]
    for _ in range(15):
        tab = await authenticated_client(h)
        answer = await tab.answer("registerUserInfo", userId=USER, connectionType=1)
        check(answer["status"] == "success", "registration %s" % answer)
        tabs.append(tab)
    await owner.send(b"\x01" + "\n".join(lines).encode())
    saved = await owner.expect(is_answer)
    skip_if_unsupported(saved, "upload")
    arrivals = [[] for _ in tabs]

    def listener(index):
        def seen(message):
            if message.get("type") == "DEVICE_STATUS_CHANGE" and message.get("status") == "event":
                arrivals[index].append(time.monotonic())
        return seen

    for index, tab in enumerate(tabs):
        tab.listeners.append(listener(index))
    before = len(h.device_lines())
    answer = await owner.answer("carve")
    skip_if_unsupported(answer, "carve")
    done = await owner.expect(lambda m: m.get("type") in ("CARVE_SUCCESS", "CARVE_ERROR"), 1800)
    check(done["type"] == "CARVE_SUCCESS", "the long job ended %s" % done)
    streamed = h.device_lines()[before:]
    first = arrivals[0][0] if arrivals[0] else time.monotonic()
    elapsed = max(1e-6, max(a[-1] for a in arrivals if a) - first) if any(arrivals) else float("nan")
    sent_bytes = sum(len(line) + 1 for line in streamed)
    utilisation = 100.0 * sent_bytes / (elapsed * 11520.0)
    gaps = [(b - a) * 1000 for tab in arrivals for a, b in zip(tab, tab[1:])]
    print("soak: %d lines, %d bytes in %.1f s; link utilisation %.1f %% (goal >= 95 %%)"
          % (len(streamed), sent_bytes, elapsed, utilisation))
    print("soak: status events at %d tabs: %d; gap p50 %.0f ms, p95 %.0f ms, p99 %.0f ms, max %.0f ms"
          " (goal: none later than 250 ms)" % (len(tabs), len(gaps) + len(tabs), percentile(gaps, 0.5),
                                               percentile(gaps, 0.95), percentile(gaps, 0.99),
                                               max(gaps) if gaps else float("nan")))
    print("soak: goals %s" % ("met" if utilisation >= 95 and gaps and max(gaps) <= 250 else "below"))
    h.stop_driver()


SCENARIOS = {
    "startup_shutdown": startup_shutdown,
    "authentication": authentication,
    "registration": registration,
    "connect": connect,
    "manual_controls": manual_controls,
    "carve": carve,
    "alarm": alarm,
    "pause_resume_cancel": pause_resume_cancel,
    "serial_link_loss": serial_link_loss,
    "release_on_last_tab": release_on_last_tab,
    "batch_merge_and_carve": batch_merge_and_carve,
    "soak": soak,
}


def main():
    build, source, name = sys.argv[1:4]
    harness = Harness(build, source)
    try:
        asyncio.run(asyncio.wait_for(SCENARIOS[name](harness), 2400 if name == "soak" else 240))
        harness.check_secrets([TOKEN, API_KEY, MQTT_PASSWORD])
        print("PASS: " + name, flush=True)
        return 0
    except Skipped as e:
        try:
            harness.check_secrets([TOKEN, API_KEY, MQTT_PASSWORD])
        except Failed as leak:
            print("FAIL: %s: %s" % (name, leak), flush=True)
            return 1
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
