"""Serve mode with a machine's own touch screen: MQTT mode against Debian's
mosquitto with a fake screen device speaking MQTT 3.1.1, the carve delivered
through the G-code upload endpoint, the broker killed and started again in
the middle of a carve, and a task file transferred to the screen's storage
over the machine's serial port."""
import fcntl
import hashlib
import os
import pwd
import random
import re
import select
import socket
import struct
import threading
import tty

from e2e_harness import *  # noqa: F401,F403 - the harness is this suite's vocabulary

SCREEN_ID = "screen-e2e-01"
SCREEN_USER = "screen"
SCREEN_PASSWORD = "e2e-screen-password-77b2"
DRIVER_USER = "driver"


# ---- a broker and a screen device -------------------------------------------------------------


class Broker:
    """Debian's mosquitto on a free loopback port with a password file for
    the driver and the screen. `persistent` keeps sessions and queued
    messages on disk, written on every change, so a broker killed with
    SIGKILL comes back with the subscriptions it had."""

    def __init__(self, h, persistent=False):
        self.binary = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        if not os.path.exists(self.binary) or shutil.which("mosquitto_passwd") is None:
            raise Skipped("mosquitto is not installed here (scripts/install-deps installs it)")
        self.h = h
        self.folder = os.path.join(h.peers, "broker")
        os.makedirs(self.folder, mode=0o700)
        self.port = unlisted_port()
        passwords = os.path.join(self.folder, "passwords")
        for n, (user, password) in enumerate(((DRIVER_USER, MQTT_PASSWORD), (SCREEN_USER, SCREEN_PASSWORD))):
            subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if n == 0 else []) + [passwords, user, password],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        os.chmod(passwords, 0o600)
        self.config = os.path.join(self.folder, "mosquitto.conf")
        with open(self.config, "w") as out:
            # As this test's own user: started as root mosquitto would switch
            # to its service account, which cannot read the private folder.
            out.write("user %s\n" % pwd.getpwuid(os.geteuid()).pw_name)
            out.write("per_listener_settings false\nallow_anonymous false\npassword_file %s\n" % passwords)
            out.write("log_dest stderr\nlog_type all\nlog_timestamp false\n")
            out.write("listener %d 127.0.0.1\n" % self.port)
            if persistent:
                out.write("persistence true\npersistence_location %s/\nautosave_on_changes true\n"
                          "autosave_interval 1\n" % self.folder)
            else:
                out.write("persistence false\n")
        self.child = None
        self.start()

    def start(self):
        # Its own log says when it listens; a port taken meanwhile ends it.
        self.child = self.h.start(Child([self.binary, "-c", self.config]))
        if self.child.err.wait(lambda line: line.startswith("mosquitto version") and line.endswith(" running")) is None:
            raise Failed("mosquitto did not start: " + self.child.err.text())

    def kill(self):
        # SIGKILL ends a frozen broker as it is: a SIGCONT first would let it
        # read what waits in its sockets before it dies.
        self.child.stop(signal.SIGKILL)

    def freeze(self):
        self.child.proc.send_signal(signal.SIGSTOP)

    def frozen(self):
        with open("/proc/%d/stat" % self.child.proc.pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "T"

    def log(self):
        return self.child.err.text()

    def database(self):
        return os.path.join(self.folder, "mosquitto.db")

    def unread_bytes(self, exclude_port):
        """The bytes a client has sent that the broker has not read yet, per
        client connection (by the client's port), from /proc/net/tcp."""
        found = {}
        with open("/proc/net/tcp") as table:
            for row in list(table)[1:]:
                fields = row.split()
                local, remote, state, queues = fields[1], fields[2], fields[3], fields[4]
                if state != "01" or int(local.split(":")[1], 16) != self.port:
                    continue
                client = int(remote.split(":")[1], 16)
                if client != exclude_port:
                    found[client] = int(queues.split(":")[1], 16)
        return found


def unlisted_port():
    """A free loopback port below the range the system hands out for port 0:
    while the broker is down for its restart, no other test's free port can
    take it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
        first = int(ports.read().split()[0])
    for _ in range(200):
        port = random.randrange(max(1024, first - 12000), first)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    return free_port()


def mqtt_string(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack("!H", len(data)) + data


def mqtt_packet(first, body):
    length, encoded = len(body), b""
    while True:
        digit, length = length % 128, length // 128
        encoded += bytes([digit | (0x80 if length else 0)])
        if not length:
            return bytes([first]) + encoded + body


class ScreenDevice:
    """The machine's touch screen as an MQTT 3.1.1 client of its own, on a
    thread: subscribes its command topic at QoS 1 with a session kept by the
    broker, publishes its status (retained) on every connection and then
    every `status_every` seconds, acknowledges every command it receives on
    its notify topic, and connects again whenever the broker goes away.
    `answer(command)` decides the acknowledgement: a dict of members to send
    (None sends none), sent `acks_per_command` times."""

    def __init__(self, broker_port, device_id=SCREEN_ID, status_every=0.5):
        self.port = broker_port
        self.device_id = device_id
        self.status_every = status_every
        self.status = {"state": "Idle", "grbl_online": True, "pos": {"x": 0, "y": 0, "z": 0}}
        self.commands = []  # every command received, in order
        self.cond = threading.Condition()
        self.answer = lambda command: {"ok": True, "code": "OK"}
        self.acks_per_command = 1
        self.connections = 0
        self.local_port = None
        self.sock = None
        self.stopping = False
        self.next_id = 1
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    # ---- observation (any thread) ----

    def wait(self, predicate, what, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise Failed("the screen device: timed out waiting for " + what)
                self.cond.wait(remaining)

    def received(self, cmd):
        with self.cond:
            return [payload for payload in self.commands if payload.get("cmd") == cmd]

    def check_no_secrets(self):
        """What the driver publishes reaches every client of the broker: no
        secret of the run may be in it."""
        with self.cond:
            published = json.dumps(self.commands)
        for secret in (TOKEN, API_KEY, MQTT_PASSWORD):
            check(secret not in published, "a secret appears in a command published to the screen")

    def stop(self):
        self.stopping = True
        sock = self.sock
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.thread.join(WAIT)

    # ---- the client (its own thread) ----

    def _run(self):
        while not self.stopping:
            try:
                self._session()
            except (OSError, ConnectionError, Failed):
                pass
            self.sock = None
            with self.cond:
                self.local_port = None
                self.cond.notify_all()
            if not self.stopping:
                time.sleep(0.05)  # the device's own reconnect pause

    def _session(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        self.sock = sock
        # Keep-alive off; user name, password; the session stays (clean 0).
        body = mqtt_string("MQTT") + bytes([4, 0xC0]) + struct.pack("!H", 0)
        body += mqtt_string(self.device_id) + mqtt_string(SCREEN_USER) + mqtt_string(SCREEN_PASSWORD)
        sock.sendall(mqtt_packet(0x10, body))
        kind, payload = self._read_packet(sock)
        if kind >> 4 != 2 or payload[1] != 0:
            raise Failed("CONNACK %r" % payload)
        self._send(mqtt_packet(0x82, struct.pack("!H", self._id()) + mqtt_string(self._topic("cmd")) + b"\x01"))
        kind, _ = self._read_packet(sock)
        if kind >> 4 != 9:
            raise Failed("no SUBACK")
        self._publish(self._topic("status"), self.status, retain=True)
        with self.cond:
            self.connections += 1
            self.local_port = sock.getsockname()[1]
            self.cond.notify_all()
        sock.settimeout(self.status_every)
        while not self.stopping:
            try:
                kind, payload = self._read_packet(sock)
            except socket.timeout:
                self._publish(self._topic("status"), self.status, retain=True)
                continue
            if kind >> 4 == 3:
                self._command(kind, payload)

    def _command(self, kind, payload):
        qos = (kind >> 1) & 3
        topic_length = struct.unpack("!H", payload[:2])[0]
        rest = payload[2 + topic_length:]
        if qos:
            packet_id, rest = rest[:2], rest[2:]
            self._send(mqtt_packet(0x40, packet_id))
        command = json.loads(rest)
        with self.cond:
            self.commands.append(command)
            self.cond.notify_all()
        ack = self.answer(command)
        for _ in range(self.acks_per_command if ack is not None else 0):
            self._publish(self._topic("notify"), dict({"type": "cmd_ack", "reqId": command.get("reqId"),
                                                       "source": self.device_id}, **ack))

    def _topic(self, channel):
        return "cnc/%s/%s" % (self.device_id, channel)

    def _id(self):
        self.next_id = self.next_id % 65535 + 1
        return self.next_id

    def _publish(self, topic, message, retain=False):
        # QoS 1; the broker's PUBACK is read (and skipped) by the loop.
        body = mqtt_string(topic) + struct.pack("!H", self._id()) + json.dumps(message).encode()
        self._send(mqtt_packet(0x32 | (1 if retain else 0), body))

    def _send(self, data):
        self.sock.sendall(data)

    @staticmethod
    def _read_packet(sock):
        def exactly(n):
            data = b""
            while len(data) < n:
                chunk = sock.recv(n - len(data))
                if not chunk:
                    raise ConnectionError("broker closed the connection")
                data += chunk
            return data

        first = exactly(1)[0]
        length, shift = 0, 0
        while True:
            digit = exactly(1)[0]
            length |= (digit & 0x7F) << shift
            shift += 7
            if not digit & 0x80:
                break
        return first, exactly(length)


class UploadEndpoint:
    """The local stand-in for the G-code upload endpoint; keeps every
    request it received in its folder."""

    def __init__(self, h):
        self.folder = os.path.join(h.peers, "uploads")
        os.makedirs(self.folder)
        self.child = h.start(Child(["/usr/bin/python3",
                                    os.path.join(h.source, "tests/screen_link/gcode_upload_endpoint.py"),
                                    self.folder]))
        port = self.child.out.wait(lambda line: line.isdigit())
        check(port is not None, "the upload endpoint did not start: " + self.child.err.text())
        self.url = "http://127.0.0.1:%s/ok" % port

    def requests(self):
        names = sorted(n for n in os.listdir(self.folder) if n.startswith("request-") and n.endswith(".bin"))
        return [open(os.path.join(self.folder, n), "rb").read() for n in names]


def mqtt_settings(broker, endpoint, **extra):
    settings = {
        "DRIVER_MQTT_BROKER": broker,
        "DRIVER_MQTT_USERNAME": DRIVER_USER,
        "DRIVER_MQTT_DEVICE_ID": SCREEN_ID,
        "DRIVER_GCODE_UPLOAD_URL": endpoint.url,
    }
    settings.update(extra)
    return settings


async def mqtt_tab(h, settings):
    """A tab registered in MQTT mode for the screen device, once the device's
    status has reached the driver."""
    h.start_account_service()
    settings["DRIVER_AUTH_URL"] = h.account_url("/accept-user")
    h.start_driver(settings)
    tab = await authenticated_client(h)
    answer = await tab.answer("registerUserInfo", userId=USER, connectionType=3, deviceId=SCREEN_ID)
    check((answer["status"], answer["type"], answer["code"]) ==
          ("success", "DEVICE_REGISTER_USER_INFO", "21000001"), "registration in MQTT mode %s" % answer)
    check(answer["data"]["deviceId"] == SCREEN_ID and answer["data"]["monitoring"] is True,
          "registration data %s" % answer)
    # The driver subscribes once the tab names the device; the retained
    # status then arrives as a status frame.
    status = await tab.expect(lambda m: m.get("type") == "DEVICE_STATUS_CHANGE" and
                              (m.get("data") or {}).get("deviceId") == SCREEN_ID)
    check(status["status"] == "event", "status frame %s" % status)
    return tab


def is_carve_reply(message):
    return message.get("type") == "DEVICE_CONTROL_CARVE"


async def upload_task(tab, program):
    await tab.send(b"\x01" + program.encode())
    saved = await tab.expect(is_answer)
    check(saved["type"] == "GCODE_FILE_SAVED", "upload %s" % saved)
    return saved


def uploaded_file(request):
    """The file part of one captured multipart upload request; checks that the
    request carries the user's bearer token."""
    head, _, body = request.partition(b"\r\n\r\n")
    check(head.startswith(b"POST /ok"), "upload request line %r" % head[:40])
    check(("authorization: bearer " + TOKEN).lower().encode() in head.lower(),
          "the upload carries the user's bearer token")
    boundary = re.search(rb"boundary=\"?([^\";\r\n]+)", head, re.IGNORECASE)
    check(boundary is not None, "a multipart upload %r" % head)
    part = body.split(b"--" + boundary.group(1))[1]
    return part.partition(b"\r\n\r\n")[2][:-2]


def check_manifest(prepare, uploaded, program):
    """The manifest names the bytes the endpoint received, and those are the
    task's G-code lines."""
    check((prepare.get("type"), prepare.get("deviceId"), prepare.get("source")) ==
          ("gcode_ready", SCREEN_ID, "driver"), "prepare command %s" % prepare)
    files = prepare.get("files") or []
    check(len(files) == 1, "one file in the manifest %s" % prepare)
    check((files[0]["sizeBytes"], files[0]["sha256"].lower()) == (len(uploaded), hashlib.sha256(uploaded).hexdigest()),
          "the manifest states the uploaded file's size and SHA-256: %s" % files[0])
    lines = [line for line in uploaded.decode().splitlines() if line.strip()]
    check(lines == [line for line in program.splitlines() if line.strip()], "the uploaded task %r" % uploaded)
    check(files[0]["url"].startswith("https://cdn.example.test/"), "download URL %s" % files[0]["url"])


# ---- scenarios --------------------------------------------------------------------------------


async def mqtt_mode(h):
    """A tab drives the screen device through the broker: commands go out on
    the device's command topic and come back as the device acknowledges
    them; a carve uploads the task and hands the manifest to the screen."""
    broker = Broker(h)
    screen = ScreenDevice(broker.port)
    try:
        screen.wait(lambda s: s.connections >= 1, "its first connection")
        bridge = h.start(Child(["/usr/bin/python3", os.path.join(h.source, "tests/support/mqtt_ws_bridge.py"),
                                str(broker.port)]))
        ws_port = bridge.out.wait(lambda line: line.isdigit())
        check(ws_port is not None, "the WebSocket bridge did not start: " + bridge.err.text())
        endpoint = UploadEndpoint(h)
        tab = await mqtt_tab(h, mqtt_settings("ws://127.0.0.1:%s/mqtt" % ws_port, endpoint))

        # (action, request fields, expected command payload members, acknowledgement, expected reply)
        cases = [
            ("home", {}, {"cmd": "home"}, None, ("success", "DEVICE_CONTROL_HOME", "21100003")),
            ("jog", {"direction": "X", "size": 1, "feedRate": 500},
             {"cmd": "jog", "axis": "x", "dist": 1, "feed": 500}, None, ("success", "DEVICE_CONTROL_JOG", "21100001")),
            ("unlock", {}, {"cmd": "reset"}, {"ok": False, "code": "E_LOCKED", "message": "machine is locked"},
             ("error", "DEVICE_CONTROL_UNLOCK", "21130004")),
            ("pause", {}, {"cmd": "job", "action": "pause"}, None,
             ("success", "DEVICE_CONTROL_CARVE_PAUSE", "23300002")),
        ]
        for action, fields, payload, ack, expected in cases:
            screen.answer = (lambda a: lambda command: a or {"ok": True, "code": "OK"})(ack)
            before = len(screen.commands)
            answer = await tab.answer(action, **fields)
            check((answer["status"], answer["type"], answer["code"]) == expected, "%s answered %s" % (action, answer))
            screen.wait(lambda s: len(s.commands) > before, action + " on the command topic")
            command = screen.commands[before]
            check(all(command.get(k) == v for k, v in payload.items()) and command.get("source") == "driver",
                  "%s published as %s" % (action, command))
            check(answer["data"]["reqId"] == command["reqId"], "%s reply names the command %s" % (action, answer))
            if ack is not None:
                check((answer["data"]["code"], answer["data"]["message"]) == (ack["code"], ack["message"]),
                      "the refusal's code and message reach the tab: %s" % answer)
        # An action MQTT mode does not offer is refused, and nothing goes out
        # for it: the next command the screen receives is the carve's.
        before = len(screen.commands)
        answer = await tab.answer("frame")
        check((answer["status"], answer["type"], answer["code"], answer["data"]) ==
              ("error", "DEVICE_CONTROL_CARVE_FRAME", "23330005", None), "frame in MQTT mode %s" % answer)
        # The tab sees the driver's publications as bridge events.
        outgoing = await tab.expect(lambda m: m.get("type") == "MQTT_BRIDGE_EVENT" and
                                    m["data"]["direction"] == "OUT" and m["data"]["result"] == "PUBLISHED")
        check(outgoing["data"]["topic"] == "cnc/%s/cmd" % SCREEN_ID, "bridge event %s" % outgoing)

        # The carve: upload, prepare, confirm, one reply.
        screen.answer = lambda command: {"ok": True, "code": "OK"}
        await upload_task(tab, PROGRAM)
        await tab.send({"action": "carve"})
        done = await tab.expect(is_carve_reply)
        check((done["status"], done["code"]) == ("success", "23300001"), "carve %s" % done)
        prepare, confirm = screen.received("prepare_job")[-1], screen.received("confirm")[-1]
        check(screen.commands[before:] == [prepare, confirm], "prepare, then confirm")
        uploads = endpoint.requests()
        check(len(uploads) == 1, "one upload request, %d" % len(uploads))
        check_manifest(prepare, uploaded_file(uploads[0]), PROGRAM)
        check(confirm["jobId"] == prepare["jobId"] == done["data"]["jobId"], "one job id %s" % done)
        check((done["data"]["prepareReqId"], done["data"]["startReqId"], done["data"]["deviceId"]) ==
              (prepare["reqId"], confirm["reqId"], SCREEN_ID), "carve reply %s" % done)
        # A refused prepare ends the carve with one failure reply.
        screen.answer = lambda command: ({"ok": False, "code": "E_BUSY"} if command.get("cmd") == "prepare_job"
                                         else {"ok": True, "code": "OK"})
        await tab.send({"action": "carve"})
        failed = await tab.expect(is_carve_reply)
        check((failed["status"], failed["code"], failed["data"]) == ("error", "23330002", None),
              "refused prepare %s" % failed)
        check(len(screen.received("confirm")) == 1, "no confirm after a refused prepare")
        await no_more_carve_replies(tab, screen)
        screen.check_no_secrets()
        h.stop_driver()
    finally:
        screen.stop()


async def no_more_carve_replies(tab, screen):
    """A command's round trip through the screen orders after every earlier
    acknowledgement: a carve reply still to come would arrive before it."""
    screen.answer = lambda command: {"ok": True, "code": "OK"}
    answer = await tab.answer("home")
    check(answer["status"] == "success", "home %s" % answer)
    extra = [m for m in tab.inbox if is_carve_reply(m)]
    check(not extra, "more than one carve reply: %s" % extra)


async def mqtt_broker_restart(h):
    """The broker is killed while it holds the driver's unread prepare
    command and started again on the same port: the driver publishes the
    command again (DUP set), the screen gets it from its kept session, and the
    tab receives exactly one carve reply, although the screen acknowledges
    every command twice, as a device that sends its acknowledgement again
    after a reconnection does."""
    broker = Broker(h, persistent=True)
    screen = ScreenDevice(broker.port)
    screen.acks_per_command = 2
    try:
        screen.wait(lambda s: s.connections >= 1, "its first connection")
        # The screen's session and subscription are on disk before anything
        # else happens, so the broker brings them back after the kill.
        await wait_until(lambda: os.path.exists(broker.database()), "the broker's first save")
        endpoint = UploadEndpoint(h)
        # The cached status must still count while the broker is frozen.
        tab = await mqtt_tab(h, mqtt_settings("tcp://127.0.0.1:%d" % broker.port, endpoint,
                                              DRIVER_MQTT_STATUS_TIMEOUT_MS="0"))
        await upload_task(tab, PROGRAM)
        screen_port = screen.local_port
        broker.freeze()
        await wait_until(broker.frozen, "the broker to stop")
        await tab.send({"action": "carve"})

        # The prepare command waits, unread, in the frozen broker's socket.
        def prepare_unread():
            return any(n >= 200 for n in broker.unread_bytes(screen_port).values())
        await wait_until(prepare_unread, "the prepare command at the frozen broker")
        check(not screen.received("prepare_job"), "the screen got the prepare from a frozen broker")
        broker.kill()
        broker.start()

        done = await tab.expect(is_carve_reply)
        check((done["status"], done["code"]) == ("success", "23300001"), "carve after the restart %s" % done)
        prepares = screen.received("prepare_job")
        check(len(prepares) >= 1 and len(screen.received("confirm")) >= 1, "prepare and confirm at the screen")
        uploads = endpoint.requests()
        check(len(uploads) == 1, "one upload request, %d" % len(uploads))
        check_manifest(prepares[0], uploaded_file(uploads[0]), PROGRAM)
        check(done["data"]["prepareReqId"] == prepares[0]["reqId"], "carve reply %s" % done)
        check(done["data"]["fileName"] == prepares[0]["files"][0]["fileName"], "carve reply %s" % done)
        # The command the screen got is the one published before the kill,
        # delivered again by the driver with DUP set, after the driver had
        # subscribed its topics again: the screen's reply cannot come before
        # the subscription it needs, whatever the broker kept of the session.
        log = broker.log().split("\n")
        redelivered = [i for i, line in enumerate(log) if line.startswith("Received PUBLISH from driver-") and
                       "(d1, q1" in line and "/cmd'" in line]
        check(redelivered, "the driver published the prepare again with DUP set:\n" + broker.log()[-2000:])
        notify = "cnc/%s/notify " % SCREEN_ID
        subscribed = [i for i, line in enumerate(log[:-1]) if line.startswith("Received SUBSCRIBE from driver-") and
                      log[i + 1].strip().startswith(notify)]
        check(subscribed and subscribed[0] < redelivered[0],
              "the driver resent the prepare before subscribing its reply topic:\n" + broker.log()[-3000:])
        await no_more_carve_replies(tab, screen)
        # The prepare went out once as far as the tab can tell: one bridge
        # event, published, however often the transport sent it.
        shown = [m["data"]["result"] for m in tab.inbox if m.get("type") == "MQTT_BRIDGE_EVENT" and
                 m["data"]["direction"] == "OUT" and prepares[0]["reqId"] in m["data"]["payload"]]
        check(shown == ["PUBLISHED"], "bridge events of the prepare: %s" % shown)
        screen.check_no_secrets()
        h.stop_driver()
    finally:
        screen.stop()


# ---- a machine with a screen on one serial port ---------------------------------------------------


class MachineWithScreen:
    """The machine's USB serial port on a pseudo-terminal of its own, relayed
    to a GRBL controller (fake_grbl) and to the machine's screen
    (fake_screen), as the machine's own board does: a download start line
    at the start of a line hands the link to the screen, which keeps it
    until it reports the download done. The line speed the driver sets is
    passed on to the screen, whose checks and pacing follow it."""

    START = b"$DOWNLOAD_START"
    REALTIME = frozenset(b"?!~\x18")

    def __init__(self, h, saved_name, *screen_options):
        self.stored = os.path.join(h.peers, "screen-stored.bin")
        grbl = h.start(Child([os.path.join(h.build, "fake_grbl")]))
        screen = h.start(Child([os.path.join(h.build, "fake_screen"), "--name", saved_name, "--out", self.stored,
                                *screen_options]))
        self.screen_child = screen
        paths = [c.out.wait(lambda line: line.startswith("/dev/")) for c in (grbl, screen)]
        check(None not in paths, "the fake devices did not start: " + grbl.err.text() + screen.err.text())
        self.grbl = self._open(paths[0])
        self.screen = self._open(paths[1])
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self._speed(self.slave, 115200)
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)
        self.out = {self.master: bytearray(), self.grbl: bytearray(), self.screen: bytearray()}
        self.mode = "grbl"
        self.held = b""
        self.line_start = True
        self.screen_line = b""
        self.screen_speed = 115200
        self.screen_answers = True  # False: the screen's replies never reach the driver
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @staticmethod
    def _open(path):
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(fd)
        MachineWithScreen._speed(fd, 115200)
        return fd

    # Speeds go through termios2, as the driver sets them (any rate, BOTHER);
    # the request numbers are those of x86-64 and ARM64 Linux.
    TERMIOS2 = struct.Struct("=4IB19s2I")
    TCGETS2, TCSETS2, BOTHER, CBAUD, IBSHIFT = 0x802C542A, 0x402C542B, 0o010000, 0o010017, 16

    @classmethod
    def _line_speed(cls, fd):
        fields = cls.TERMIOS2.unpack(fcntl.ioctl(fd, cls.TCGETS2, bytes(cls.TERMIOS2.size)))
        return fields[-1] or fields[-2]

    @classmethod
    def _speed(cls, fd, speed):
        fields = list(cls.TERMIOS2.unpack(fcntl.ioctl(fd, cls.TCGETS2, bytes(cls.TERMIOS2.size))))
        fields[2] = (fields[2] & ~(cls.CBAUD | cls.CBAUD << cls.IBSHIFT)) | cls.BOTHER | cls.BOTHER << cls.IBSHIFT
        fields[-2] = fields[-1] = speed
        fcntl.ioctl(fd, cls.TCSETS2, cls.TERMIOS2.pack(*fields))

    def stop(self):
        self.stopping = True
        self.thread.join(WAIT)
        for fd in (self.master, self.slave, self.grbl, self.screen):
            os.close(fd)

    def screen_lines(self):
        return self.screen_child.err.text()

    def _run(self):
        while not self.stopping:
            writers = [fd for fd, data in self.out.items() if data]
            readable, writable, _ = select.select([self.master, self.grbl, self.screen], writers, [], 0.05)
            for fd in writable:
                try:
                    written = os.write(fd, self.out[fd])
                except BlockingIOError:
                    written = 0
                del self.out[fd][:written]
            for fd in readable:
                try:
                    data = os.read(fd, 65536)
                except (BlockingIOError, OSError):
                    continue
                if fd == self.master:
                    self._from_driver(data)
                elif fd == self.grbl and self.mode == "grbl":
                    self.out[self.master] += data
                elif fd == self.screen and self.screen_answers:
                    self.out[self.master] += data
                    self._from_screen(data)

    def _from_driver(self, data):
        for i, byte in enumerate(data):
            if self.mode == "screen":
                self._to_screen(data[i:])
                return
            if self.held or (self.line_start and byte == self.START[0]):
                self.held += bytes([byte])
                if self.held == self.START:
                    self.mode, self.held = "screen", b""
                    self._to_screen(self.START)
                elif not self.START.startswith(self.held):
                    self.out[self.grbl] += self.held
                    self.held, self.line_start = b"", byte in b"\r\n"
                continue
            self.out[self.grbl].append(byte)
            if byte in b"\r\n":
                self.line_start = True
            elif byte not in self.REALTIME and byte < 0x80:
                self.line_start = False

    def _to_screen(self, data):
        # Bytes reach the screen at the speed the driver has set by now.
        speed = self._line_speed(self.master)
        if speed != self.screen_speed:
            while self.out[self.screen]:
                select.select([], [self.screen], [], 0.05)
                try:
                    del self.out[self.screen][:os.write(self.screen, self.out[self.screen])]
                except BlockingIOError:
                    pass
            self._speed(self.screen, speed)
            self.screen_speed = speed
        self.out[self.screen] += data

    def _from_screen(self, data):
        self.screen_line += data
        *lines, self.screen_line = self.screen_line.split(b"\n")
        if any(line.startswith(b"#DL DONE") for line in lines):
            self.mode, self.line_start = "grbl", True


async def screen_transfer(h):
    """A task on a machine whose screen keeps its jobs: the carve hands the
    serial port to the download, the tab follows its progress and hears
    where the screen stored the file, the screen holds exactly the task's
    bytes, and the machine is connected again afterwards; once with the
    download deflated, once plain. Then a screen that does not answer."""
    saved_name = "e2e-task.nc"
    machine = MachineWithScreen(h, saved_name)
    try:
        tab = await authenticated_client(h)
        answer = await tab.answer("registerUserInfo", userId=USER, connectionType=1)
        check(answer["status"] == "success", "registration %s" % answer)
        answer = await tab.answer("connect", port=machine.path, baudRate=115200, modelName="Durov 70")
        check((answer["status"], answer["code"]) == ("success", "21000005"), "connect %s" % answer)
        await machine_ready(tab)
        await upload_task(tab, LONG_PROGRAM)
        since_stored = []

        def follow(message):
            if (message.get("data") or {}).get("phase") == "screenFileSaved":
                since_stored[:] = [message]
            elif since_stored and message.get("type") == "DEVICE_STATUS_CHANGE":
                since_stored.append(message)
        tab.listeners.append(follow)
        for compression, transfers in (("deflate", 1), ("none", 2)):
            since_stored.clear()
            await tab.send({"action": "carve", "screenCompression": compression})
            stored = await tab.expect(lambda m: m.get("type") in ("CARVE_ERROR", "CARVE_SUCCESS") or
                                      is_answer(m), 60)
            check((stored["type"], stored["data"].get("phase")) == ("CARVE_ERROR", "screenFileSaved"),
                  "%s transfer ended %s\n%s" % (compression, stored, machine.screen_lines()))
            check((stored["data"]["fileName"], stored["data"]["started"]) == (saved_name, False),
                  "stored event %s" % stored)
            progress = [m["data"] for m in tab.inbox if m.get("type") == "CARVE_PROGRESS"]
            tab.inbox = [m for m in tab.inbox if m.get("type") != "CARVE_PROGRESS"]
            # From 0, never back; the last step before the stored file may go
            # unreported, the stored event taking its place.
            percents = [p["transferPercent"] for p in progress]
            check(percents and percents[0] == 0 and percents == sorted(percents) and percents[-1] <= 100,
                  "progress %s" % percents)
            check(all(p["taskId"] == stored["data"]["taskId"] and p["phase"] == "screenTransfer" and
                      p["canCancel"] is False for p in progress), "progress events %s" % progress)
            # The screen writes the stored file whole before it reports it.
            await wait_until(lambda: machine.screen_lines().count("stored \"") == transfers, "the screen's report")
            check(open(machine.stored, "rb").read() == LONG_PROGRAM.encode(),
                  "the screen stored other bytes than the task's: %r" % open(machine.stored, "rb").read()[:300])
            check("violation" not in machine.screen_lines(), "the screen saw " + machine.screen_lines())
            check(("(sent deflated)" in machine.screen_lines().split("\n")[-1]) == (compression == "deflate"),
                  "compression %s: %s" % (compression, machine.screen_lines()))
            # The USB session is open again: the machine reports Idle after the
            # stored file, and the next carve finds it ready.
            await wait_until(lambda: any((m.get("data") or {}).get("state") == "IDLE" for m in since_stored[1:]),
                             "the machine's status after the transfer")
            # The controller's own start-up queries may still run after the
            # first report: the tab waits for the controls, as the web
            # application does.
            await machine_ready(tab)

        # A screen that does not answer: the download fails, the tab hears why,
        # the machine is shown disconnected, and connecting again waits until
        # the screen's download session has expired.
        machine.screen_answers = False
        await tab.send({"action": "carve"})
        failed = await tab.expect(lambda m: m.get("type") in ("CARVE_ERROR", "CARVE_SUCCESS") or is_answer(m), 60)
        check((failed["type"], failed["data"].get("phase"), failed["data"].get("interrupted")) ==
              ("CARVE_ERROR", "screenTransferFailed", True), "a silent screen %s" % failed)
        check(failed["data"]["message"] == "Missing compatible screen READY (V=3)", "the failure's reason %s" % failed)
        gone = await tab.expect(lambda m: (m.get("type"), m.get("code")) == ("DEVICE_STATUS_CHANGE", "21000006"))
        check((gone["data"]["state"], gone["data"]["isConnected"]) == ("DISCONNECTED", False), "disconnected %s" % gone)
        await tab.send({"action": "connect", "port": machine.path, "baudRate": 115200, "modelName": "Durov 70"})
        refused = await tab.expect(lambda m: m.get("type") == "DEVICE_CONNECT")
        check((refused["status"], refused["data"]["message"]) ==
              ("error", "Waiting for screen download session to expire"), "connect after the failure %s" % refused)
        h.stop_driver()
    finally:
        machine.stop()

SCENARIOS = {
    "mqtt_mode": mqtt_mode,
    "mqtt_broker_restart": mqtt_broker_restart,
    "screen_transfer": screen_transfer,
}
