"""Serve mode when things go wrong around it: the account service gone or
silent, the machine's serial link lost in the middle of a job, a tab that
stops reading its socket."""
import base64
import os
import select
import socket
import struct
import threading

from e2e_harness import *  # noqa: F401,F403 - the harness is this suite's vocabulary


def is_job_end(message):
    return message.get("type") in ("CARVE_SUCCESS", "CARVE_ERROR")


def is_disconnected_event(message):
    return (message.get("type"), message.get("code")) == ("DEVICE_STATUS_CHANGE", "21000006")


async def registered_tab(h):
    tab = await authenticated_client(h)
    answer = await tab.answer("registerUserInfo", userId=USER, connectionType=1)
    check(answer["status"] == "success", "registration %s" % answer)
    return tab


def opened_clients(h):
    return [l.split("client=")[1].split()[0] for l in h.service_log().split("\n") if l.endswith(" opened")]


def log_line(h, predicate):
    return next((line for line in h.service_log().split("\n") if predicate(line)), None)


# ---- the account service down -----------------------------------------------------------------


class SilentServer:
    """Accepts TCP connections on a port and never answers on them."""

    def __init__(self, port):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(8)
        self.accepted = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(connection)

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(WAIT)
        for connection in self.accepted:
            connection.close()


async def authentication_refused(tab, what):
    """A tab whose token could not be checked: the refusal the browser API
    defines, then the tab is closed."""
    answer = await tab.expect(lambda m: True)
    check((answer["status"], answer["code"], answer["data"]) ==
          ("error", "20020003", {"message": "Authentication failed"}), "%s: authentication %s" % (what, answer))
    code, reason = await tab.closed()
    check((code, reason) == (1008, "Authentication rejected"), "%s: close %s %r" % (what, code, reason))


async def account_service_down(h):
    owner = await connected_client(h)
    port = h.account_port

    # The service stops: the port refuses connections and the check fails at once.
    h.account.stop()
    refused = await Client(h, origin=None).open()
    await refused.send({"type": "auth", "token": TOKEN})
    await authentication_refused(refused, "service stopped")

    # A service that accepts the connection and never answers: the check ends
    # at the transport's own time-out, shorter than the driver's 15 s limit
    # for a pending authentication; the tabs already in keep being served.
    silent = SilentServer(port)
    try:
        waiting = await Client(h, origin=None).open()
        await waiting.send({"type": "auth", "token": TOKEN})
        await wait_until(lambda: silent.accepted, "the check reaching the silent service")
        before = len(h.device_lines())
        answer = await owner.answer("home")
        skip_if_unsupported(answer, "home")
        check(answer["status"] == "success", "home while a check hangs %s" % answer)
        await wait_until(lambda: "$H" in h.device_lines()[before:], "the homing command on the device")
        await authentication_refused(waiting, "silent service")
    finally:
        silent.close()

    # The service comes back on its address: new tabs authenticate again.
    h.start_account_service(port)
    tab = await registered_tab(h)
    answer = await owner.answer("checkDriverVersion")
    check(answer["status"] == "success", "the owner's tab after the outage %s" % answer)
    check(owner.close is None and tab.close is None, "a working tab was closed")
    h.stop_driver()


# ---- the serial link lost in the middle of a job ------------------------------------------------


async def serial_link_lost_mid_job(h):
    tab = await started_long_job(h)
    seen = []
    tab.listeners.append(seen.append)
    h.device.stop(signal.SIGKILL)
    failed = await tab.expect(is_job_end, WAIT)
    check((failed["type"], failed["status"], failed["code"]) == ("CARVE_ERROR", "error", "23330007"),
          "the lost link ends the job with %s" % failed)
    lost = await tab.expect(is_disconnected_event)
    check(lost["data"]["state"] == "DISCONNECTED" and lost["data"]["isConnected"] is False,
          "the lost link is published as %s" % lost)
    answer = await tab.answer("carve")
    check(answer["status"] == "error", "a carve without a machine %s" % answer)

    # A machine plugged in again is connected and runs a short job.
    h.start_device("--move-ms", "5")
    await connect_machine(h, tab)
    await carve_program(tab, PROGRAM)
    done = await tab.expect(is_job_end, 60)
    check(done["type"] == "CARVE_SUCCESS", "the job after the reconnection ended %s" % done)
    # Nothing of the lost job reaches the new machine: it ran the new job only.
    expected = [l for l in PROGRAM.split("\n") if l.strip()]

    def moves():
        return [l for l in h.device_lines() if l.startswith("G")]
    await wait_until(lambda: len(moves()) >= len(expected), "the new machine's log of the job")
    check(moves() == expected, "the new machine received %s" % moves())
    # By now every report of the lost job has arrived: it failed exactly once
    # and never succeeded.
    ends = [m["type"] for m in seen if is_job_end(m)]
    check(ends == ["CARVE_ERROR", "CARVE_SUCCESS"], "job ends reported %s" % ends)
    losses = [m for m in seen if is_disconnected_event(m)]
    check(len(losses) == 1, "the lost link was published %d times" % len(losses))
    h.stop_driver()


# ---- a tab that stops reading -------------------------------------------------------------------


class StalledTab:
    """A raw WebSocket tab: it speaks the protocol while it reads, then never
    reads again."""

    def __init__(self, h):
        self.h = h
        self.sock = socket.socket()
        self.sock.settimeout(WAIT)
        self.sock.connect(("127.0.0.1", h.port))
        self.buffer = b""
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (h.port, key)).encode())
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        check(head.startswith(b"HTTP/1.1 101"), "handshake %r" % head[:80])

    def _fill(self):
        data = self.sock.recv(65536)
        check(data, "the driver closed the raw tab early")
        self.buffer += data

    def _take(self, size):
        while len(self.buffer) < size:
            self._fill()
        taken, self.buffer = self.buffer[:size], self.buffer[size:]
        return taken

    def send(self, message):
        payload, opcode = (message, 2) if isinstance(message, bytes) else (json.dumps(message).encode(), 1)
        if len(payload) < 126:
            head = bytes([0x80 | opcode, 0x80 | len(payload)])
        elif len(payload) < 65536:
            head = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            head = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", len(payload))
        mask = os.urandom(4)
        key = (mask * (len(payload) // 4 + 1))[:len(payload)]
        masked = (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(len(payload), "big")
        self.sock.sendall(head + mask + masked)

    def receive(self):
        first, second = self._take(2)
        size = second & 0x7F
        if size == 126:
            size = struct.unpack(">H", self._take(2))[0]
        elif size == 127:
            size = struct.unpack(">Q", self._take(8))[0]
        text = self._take(size).decode("utf-8", "replace")
        check(first & 0x0F == 1, "the raw tab received opcode %d" % (first & 0x0F))
        self.h.received.append(text)
        return text

    def expect(self, predicate):
        while True:
            text = self.receive()
            if text not in ("ping", "pong") and predicate(json.loads(text)):
                return json.loads(text)

    def answer(self, message):
        self.send(message)
        return self.expect(is_answer)

    def send_unread(self, messages):
        """Sends without reading; the driver may drop the connection meanwhile."""
        try:
            for message in messages:
                self.send(message)
        except OSError:
            pass

    def ended(self):
        """Reads what the driver had sent until the connection ends; true
        when it ended (orderly or reset) within the wait."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], 0.5)
            if not ready:
                continue
            try:
                if not self.sock.recv(1 << 20):
                    return True
            except ConnectionResetError:
                return True
        return False

    def close(self):
        self.sock.close()


def kernel_buffers_limit():
    """The most a loopback connection's kernel buffers hold for a reader
    that never reads: the sender's largest send buffer and the reader's
    first receive buffer."""
    with open("/proc/sys/net/ipv4/tcp_wmem") as wmem, open("/proc/sys/net/ipv4/tcp_rmem") as rmem:
        return int(wmem.read().split()[2]) + int(rmem.read().split()[1])


# A second token of the same account: its tab registers as the same user
# (the account service names it) but keeps files of its own.
OTHER_TOKEN = "e2e-token-second-4e81b7"


async def authenticate_raw(h, stalled, known):
    """Authenticates a raw tab with OTHER_TOKEN; returns its client id (the
    one opened client not in `known`)."""
    await asyncio.to_thread(stalled.expect, lambda m: m.get("type") == "APP_VERSION")
    raw_id = next(c for c in opened_clients(h) if c not in known)
    stalled.send({"type": "auth", "token": OTHER_TOKEN})
    answer = await asyncio.to_thread(stalled.expect, lambda m: m.get("status") in ("success", "error"))
    check(answer["code"] == "20000001", "raw tab authentication %s" % answer)
    return raw_id


async def merge_batch(stalled, batch_id, merged_size):
    """A merged batch of about `merged_size` bytes of the raw tab's own, made
    while the machine is idle."""
    answer = await asyncio.to_thread(stalled.answer, batch_frame(
        {"batchId": batch_id, "fileId": "a", "fileName": "a.gcode"},
        "G21\nG90\n" + "G1 X1 Y1 F600\n" * (merged_size // 14)))
    skip_if_unsupported(answer, "batch upload")
    check(answer["type"] == "GCODE_BATCH_FILE_SAVED", "raw tab batch upload %s" % answer)
    answer = await asyncio.to_thread(stalled.answer, {"action": "mergeGcodeBatch", "batchId": batch_id})
    check(answer["type"] == "GCODE_BATCH_MERGED", "raw tab merge %s" % answer)


async def client_stops_reading(h):
    owner = await connected_client(h, "--move-ms", "250")
    watcher = await registered_tab(h)
    progress = []
    watcher.listeners.append(lambda m: m.get("type") == "CARVE_PROGRESS" and progress.append(m))
    known = set(opened_clients(h))
    stalled = await asyncio.to_thread(StalledTab, h)
    try:
        raw_id = await authenticate_raw(h, stalled, known)
        answer = await asyncio.to_thread(stalled.answer, {"action": "registerUserInfo", "userId": USER,
                                                          "connectionType": 1})
        check(answer["code"] == "21000001", "raw tab registration %s" % answer)
        # A large merged batch of the raw tab's own, made while the machine is idle.
        merged_size = 256 * 1024
        await merge_batch(stalled, "stall", merged_size)

        # A short job: it sends each tab far fewer messages than the driver
        # queues for one. Meanwhile the raw tab asks for its merged text more
        # often than the kernel buffers between it and the driver hold, then
        # for more answers than the driver queues, and reads none of them.
        await carve_program(owner, "G21\nG90\n" + "".join("G1 X%d Y%d F600\n" % (i % 10, i % 7)
                                                           for i in range(48)))
        large = kernel_buffers_limit() // merged_size + 2
        requests = [{"action": "getMergedGcode", "batchId": "stall"}] * large
        requests += [{"action": "checkDriverVersion"}] * 300
        await asyncio.to_thread(stalled.send_unread, requests)

        closed = "ws_event client=%s closed reason=" % raw_id
        await wait_until(lambda: log_line(h, lambda l: closed in l), "the driver closing the stalled tab")
        reason = log_line(h, lambda l: closed in l).split("reason=", 1)[1]
        check(not any(is_job_end(m) for m in watcher.inbox), "the job ended before the stalled tab was closed")
        progress_at_close = len(progress)
        check(reason in ("WebSocket send queue limit exceeded", "WebSocket send stalled"),
              "the stalled tab was closed for %r" % reason)
        check(await asyncio.to_thread(stalled.ended), "the stalled tab's connection stayed open")
        # The gateway answers the failed delivery with close 1011; the server
        # has already dropped the connection, as no close frame can pass a
        # full queue.
        delivery = log_line(h, lambda l: ("ws_close client=%s code=1011 " % raw_id) in l)
        check(delivery is not None, "no close 1011 for the stalled tab")

        # The other tabs go on receiving the job's events to its end.
        for tab in (owner, watcher):
            done = await tab.expect(is_job_end, 60)
            check(done["type"] == "CARVE_SUCCESS", "the job ended with %s" % done)
        check(len(progress) > progress_at_close, "no job progress reached the watching tab after the close")
        check(all(tab.close is None for tab in (owner, watcher)), "a reading tab was closed")
    finally:
        stalled.close()
    h.stop_driver()
    h.check_secrets([OTHER_TOKEN])


async def flood_does_not_delay_cancel(h):
    """A tab of another token asks for its large merged batch a thousand
    times and reads none of the answers while the machine's owner cancels a
    running job: the cancel is answered, and the job stops, before the
    driver is through the flood."""
    owner = await connected_client(h, "--move-ms", "20")
    known = set(opened_clients(h))
    stalled = await asyncio.to_thread(StalledTab, h)
    try:
        raw_id = await authenticate_raw(h, stalled, known)
        await merge_batch(stalled, "flood", 16 * 1024 * 1024)

        await carve_program(owner, LONG_PROGRAM)
        await wait_until(lambda: len(h.device_lines()) > 20, "the job streaming")
        await owner.expect(lambda m: m.get("type") == "DEVICE_STATUS_CHANGE" and m["data"].get("state") == "RUN")

        flood = [{"action": "getMergedGcode", "batchId": "flood"}] * 1000
        await asyncio.to_thread(stalled.send_unread, flood)
        asked = "ws_event client=%s action=getMergedGcode" % raw_id

        def handled():
            return sum(1 for line in h.service_log().split("\n") if asked in line)

        lines_at_cancel = len(h.device_lines())
        answer = await owner.answer("cancel")
        answered_after = handled()
        check((answer["status"], answer["data"]["phase"]) == ("success", "accepted"), "cancel %s" % answer)
        await owner.expect(lambda m: m.get("type") == "DEVICE_CONTROL_CARVE_CANCEL" and
                           (m.get("data") or {}).get("terminal") is True, 60)
        stopped_after = handled()
        check(answered_after < len(flood) and stopped_after < len(flood),
              "the cancel was answered after %d and the job stopped after %d of %d flood requests" %
              (answered_after, stopped_after, len(flood)))
        # A move takes 20 ms at the device: the job stops within the moves
        # the driver streams while it reads the cancel, not after the time
        # the flood's requests take (hundreds of lines when each costs a
        # copy of the merged text).
        after = len(h.device_lines()) - lines_at_cancel
        check(after <= 100, "%d job lines reached the device after the cancel" % after)
    finally:
        stalled.close()
    h.stop_driver()


SCENARIOS = {
    "flood_does_not_delay_cancel": flood_does_not_delay_cancel,
    "account_service_down": account_service_down,
    "serial_link_lost_mid_job": serial_link_lost_mid_job,
    "client_stops_reading": client_stops_reading,
}
