"""Sign-in times of the machine owner's and the driver's own user's pages
beside another local user's floods, measured on the built program.

Usage: signin_flood.py BUILD_DIR SOURCE_DIR [hung|no-owner|descriptors ...]

The driver runs with --serve from BUILD_DIR (the release tree: `make build`),
its account checks going to an HTTPS account service started here (trusted
through a private mount namespace, as the end-to-end suite does) that never
answers tokens beginning "hang" and names the account "alice" for tokens
holding "alice". The flooding user is "nobody", so this needs root; without
it the run is skipped (exit 77). Scenarios:

  hung         the owner (alice, connected to the fake GRBL device, signed in
               with a token whose claims name alice) is known; another user
               signs in 10 times a second with tokens that hang. Figures: the
               time from a new page's sign-in message to its answer, for new
               opaque tokens and new claim-naming tokens of alice's account.
  no-owner     the same flood with no machine owner: the driver's own user's
               sign-ins.
  descriptors  the driver limited to 80 descriptors, another user opening
               1,000 connections a second (bare, upgraded and silent,
               upgraded and signing in with a token that hangs); the owner
               reloads 20 times with its known token. Figures: how often the
               driver was at its limit, answers by kind, reloads not in
               within 12 s, and the checks the account service saw.
  by-name[:N[:F]]  the same flood, from F processes (1), with the account
               service given by host name (accounts.plintera.com, which the
               system looks up through a hosts file of the driver's mount
               namespace; its resolver asks only 127.0.0.1) and the driver
               limited to N descriptors (80): the owner, signed in once
               before the flood, reloads 34 times.
  by-name-no-owner[:N[:F]]  the same with no machine owner: the driver's
               own user signs in 12 times with new tokens, the first under
               the flood.

Each figure is printed as one line: name, count, then median and largest
seconds (or counts).
"""
import asyncio
import base64
import http.server
import json
import os
import socket
import socketserver
import ssl
import statistics
import subprocess
import sys
import threading
import time

SOURCE = sys.argv[2] if len(sys.argv) > 2 else "."
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

NOBODY = 65534
OWNER = "alice"


def jwt(account, nonce):
    def part(value):
        return base64.urlsafe_b64encode(json.dumps(value, separators=(",", ":")).encode()).rstrip(b"=").decode()

    return "%s.%s.%s" % (part({"alg": "HS256"}), part({"sub": account}),
                         base64.urlsafe_b64encode(nonce.encode()).rstrip(b"=").decode())


def account_of(token):
    """The account a token is of: the "sub" of claims, else alice's for a
    token holding "alice", else one of its own."""
    parts = token.split(".")
    if len(parts) == 3:
        try:
            return json.loads(base64.urlsafe_b64decode(parts[1] + "=" * (-len(parts[1]) % 4)))["sub"]
        except (ValueError, KeyError):
            pass
    return OWNER if OWNER in token else token[:32]


# ---- the account service (run as a child: `signin_flood.py accounts CERT KEY COUNTS`) ----------

def serve_accounts(cert, key, counts):
    seen = {"hang": 0, "other": 0}
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            token = self.headers.get("Authorization", "")
            with lock:
                seen["hang" if token.startswith("hang") else "other"] += 1
                with open(counts + ".new", "w") as out:
                    json.dump(seen, out)
                os.replace(counts + ".new", counts)  # never read half written
            if token.startswith("hang"):
                time.sleep(3600)
                return
            account = account_of(token)
            body = json.dumps({"code": 200, "data": {"active": True, "userId": account}}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        request_queue_size = 256

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


# ---- floods (run as the other user: `signin_flood.py flood-hung|flood-connect PORT`) -----------

def masked_text(text):
    payload = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    if len(payload) < 126:
        head += bytes([0x80 | len(payload)])
    else:
        head += bytes([0x80 | 126]) + len(payload).to_bytes(2, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


UPGRADE = ("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def flood_hung(port):
    """Ten sign-ins a second whose checks hang; each connection is kept until
    the driver ends it."""
    held = []
    n = 0
    while True:
        started = time.monotonic()
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
            s.sendall(UPGRADE.encode())
            s.settimeout(0.5)
            try:
                s.recv(4096)
            except OSError:
                pass
            s.sendall(masked_text(json.dumps({"type": "auth", "token": "hang-%d-%d" % (os.getpid(), n)})))
            s.setblocking(False)
            held.append(s)
        except OSError:
            pass
        n += 1
        for s in list(held):
            try:
                if s.recv(65536) == b"":
                    held.remove(s)
                    s.close()
            except BlockingIOError:
                pass
            except OSError:
                held.remove(s)
                s.close()
        time.sleep(max(0.0, 0.1 - (time.monotonic() - started)))


def flood_connect(port):
    """1,000 connections a second, each held for two seconds: a third bare,
    a third upgraded and silent, a third upgraded and signing in with a
    token whose check hangs."""
    held = []
    n = 0
    while True:
        started = time.monotonic()
        for _ in range(10):
            n += 1
            try:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                held.append((started, s))
                if n % 3:
                    s.send(UPGRADE.encode())
                if n % 3 == 2:
                    s.send(masked_text(json.dumps({"type": "auth", "token": "hang-c%d" % n})))
            except OSError:
                pass
        while held and started - held[0][0] > 2.0:
            held.pop(0)[1].close()
        time.sleep(max(0.0, 0.01 - (time.monotonic() - started)))


# ---- the measurement ------------------------------------------------------------------------------

def as_other_user(argv):
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", *argv]


def line(name, values, unit="s"):
    if unit == "s" and not values:
        print("%-44s n=0" % name)
        return
    if unit == "s":
        print("%-44s n=%-3d median %.2f s  max %.2f s  min %.2f s" %
              (name, len(values), statistics.median(values), max(values), min(values)), flush=True)
    else:
        print("%-44s %s" % (name, values), flush=True)


async def sign_in(h, token, limit=20.0):
    """Seconds from the sign-in message to its answer, and the answer."""
    from e2e_harness import Client
    tab = await Client(h, origin=None).open()
    sent = time.monotonic()
    try:
        answer = await asyncio.wait_for(tab.authenticate(token), limit)
    except Exception as error:  # no answer in time, or closed without one
        answer = {"error": str(error)[:80]}
    took = time.monotonic() - sent
    return tab, took, answer


async def sign_in_series(h, tokens):
    """New pages signing in one after the other, half a second apart: the
    accepted ones' times, and the answers by code."""
    times, answers = [], {}
    for token in tokens:
        tab, took, answer = await sign_in(h, token)
        key = answer.get("code") or answer.get("error")
        answers[key] = answers.get(key, 0) + 1
        if answer.get("code") == "20000001":
            times.append(took)
        await tab.ws.close()
        await asyncio.sleep(0.5)
    return times, answers


def by_name_wrapper(h):
    """In the driver's mount namespace: the account service's name is in the
    hosts file, and the resolver asks only loopback, so no lookup leaves the
    machine."""
    hosts, resolv = os.path.join(h.peers, "hosts"), os.path.join(h.peers, "resolv.conf")
    with open(hosts, "w") as out:
        out.write("127.0.0.1 localhost\n127.0.0.1 accounts.plintera.com\n")
    with open(resolv, "w") as out:
        out.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    return ("sh", "-c", 'mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/resolv.conf && shift && exec "$@"',
            hosts, resolv)


async def start(h, build, flood, nofile=None, by_name=False):
    from e2e_harness import Child
    h.make_certificates(os.path.join(h.peers, "server.pem"), os.path.join(h.peers, "server.key"))
    counts = os.path.join(h.peers, "counts.json")
    h.counts = counts
    h.account = h.start(Child(["/usr/bin/python3", os.path.abspath(__file__), "accounts",
                               os.path.join(h.peers, "server.pem"), os.path.join(h.peers, "server.key"), counts]))
    port = h.account.out.wait(lambda l: l.isdigit())
    url = "https://%s:%s/validate" % ("accounts.plintera.com" if by_name else "127.0.0.1", port)
    wrapper = by_name_wrapper(h) if by_name else ()
    wrapper += ("prlimit", "--nofile=%d" % nofile, "--") if nofile else ()
    h.start_driver({"DRIVER_AUTH_URL": url, "DRIVER_MQTT_ENABLED": "false"}, wrapper)
    if flood:
        h.start(Child(as_other_user(["/usr/bin/python3", os.path.abspath(__file__), flood, str(h.port)])))


def seen_by_service(h):
    try:
        return json.load(open(h.counts))
    except (OSError, ValueError):
        return {}


async def owner_connected(h):
    from e2e_harness import connect_machine, check
    h.start_device()
    token = jwt(OWNER, "first-login")
    tab, took, answer = await sign_in(h, token)
    check(answer.get("code") == "20000001", "the owner's sign-in %s" % answer)
    registered = await tab.answer("registerUserInfo", userId=OWNER, connectionType=1)
    check(registered["status"] == "success", "registration %s" % registered)
    await connect_machine(h, tab)
    return tab, token


async def hung(h, build):
    await start(h, build, None)
    owner_tab, _ = await owner_connected(h)
    from e2e_harness import Child
    h.start(Child(as_other_user(["/usr/bin/python3", os.path.abspath(__file__), "flood-hung", str(h.port)])))
    await asyncio.sleep(5)
    for name, make in (("new opaque token of the owner's account", lambda k: "opaque-%s-%d" % (OWNER, k)),
                       ("new claim-naming token of the owner's account", lambda k: jwt(OWNER, "login-%d" % k))):
        times, answers = await sign_in_series(h, [make(k) for k in range(12)])
        line("hung: " + name, times)
        line("hung: answers", answers, unit="")
    line("hung: checks the service saw", seen_by_service(h), unit="")
    await owner_tab.ws.close()


async def no_owner(h, build):
    await start(h, build, "flood-hung")
    await asyncio.sleep(5)
    times, answers = await sign_in_series(h, ["opaque-own-%d" % k for k in range(8)])
    line("no owner: the driver user's sign-in", times)
    line("no owner: answers", answers, unit="")
    line("no owner: checks the service saw", seen_by_service(h), unit="")


async def reloads(h, token, count):
    """New pages signing in with `token` one after the other: the accepted
    ones' times, the answers by kind, and those not in within 12 s."""
    times, answers, late = [], {}, 0
    for k in range(count):
        try:
            tab, took, answer = await asyncio.wait_for(sign_in(h, token(k), 12.0), 12.0)
        except Exception as error:
            late += 1
            answers["not open: " + type(error).__name__] = answers.get("not open: " + type(error).__name__, 0) + 1
            continue
        message = (answer.get("data") or {}).get("message") if isinstance(answer.get("data"), dict) else None
        key = message or answer.get("code") or answer.get("error")
        answers[key] = answers.get(key, 0) + 1
        if answer.get("code") == "20000001":
            times.append(took)
        else:
            late += 1
        await tab.ws.close()
    return times, answers, late


def flood_connections(h, floods=1):
    from e2e_harness import Child
    for _ in range(floods):
        h.start(Child(as_other_user(["/usr/bin/python3", os.path.abspath(__file__), "flood-connect", str(h.port)])))


async def sample_descriptors(h, into):
    """How many descriptors the driver holds, every 10 ms until cancelled."""
    while True:
        try:
            into.append(len(os.listdir("/proc/%d/fd" % h.driver.proc.pid)))
        except OSError:
            pass
        await asyncio.sleep(0.01)


async def descriptors(h, build):
    await start(h, build, None, nofile=80)
    owner_tab, token = await owner_connected(h)
    await owner_tab.ws.close()
    flood_connections(h)
    await asyncio.sleep(3)
    before = seen_by_service(h).get("other", 0)
    full = []
    sampler = asyncio.get_running_loop().create_task(sample_descriptors(h, full))
    times, answers, late = await reloads(h, lambda k: token, 20)
    sampler.cancel()
    line("descriptors: samples at the 80 limit", "%d of %d" % (sum(1 for n in full if n >= 80), len(full)),
         unit="")
    line("descriptors: the owner's reload sign-in", times)
    line("descriptors: answers", answers, unit="")
    line("descriptors: reloads not in within 12 s", late, unit="")
    line("descriptors: checks the service saw", seen_by_service(h).get("other", 0) - before, unit="")


async def by_name(h, build, nofile="80", floods="1", owner=True):
    await start(h, build, None, nofile=int(nofile), by_name=True)
    name = "by name at %s, %s flood(s)%s: " % (nofile, floods, "" if owner else ", no owner")
    if owner:
        owner_tab, token = await owner_connected(h)
        await owner_tab.ws.close()
    flood_connections(h, int(floods))
    await asyncio.sleep(3)
    full = []
    sampler = asyncio.get_running_loop().create_task(sample_descriptors(h, full))
    if owner:
        times, answers, late = await reloads(h, lambda k: token, 34)
        line(name + "the owner's reload sign-in", times)
    else:
        times, answers, late = await reloads(h, lambda k: "opaque-own-%d" % k, 12)
        line(name + "the driver user's sign-in", times)
    sampler.cancel()
    line(name + "samples at the limit (within 2)",
         "%d of %d, most %d" % (sum(1 for n in full if n >= int(nofile) - 2), len(full), max(full, default=0)),
         unit="")
    line(name + "sign-ins over 1 s", sum(1 for t in times if t > 1.0), unit="")
    line(name + "answers", answers, unit="")
    line(name + "not in within 12 s", late, unit="")


SCENARIOS = {"hung": hung, "no-owner": no_owner, "descriptors": descriptors, "by-name": by_name,
             "by-name-no-owner": lambda h, build, *limits: by_name(h, build, *limits, owner=False)}


def main():
    if sys.argv[1] == "accounts":
        return serve_accounts(*sys.argv[2:5])
    if sys.argv[1] == "flood-hung":
        return flood_hung(int(sys.argv[2]))
    if sys.argv[1] == "flood-connect":
        return flood_connect(int(sys.argv[2]))
    if os.geteuid() != 0:
        print("skipped: the flood runs as another user, which needs root")
        return 77
    from e2e_harness import Harness
    build = os.path.abspath(sys.argv[1])
    for scenario in sys.argv[3:] or list(SCENARIOS):
        name, *limits = scenario.split(":")
        h = Harness(build, os.path.abspath(SOURCE))
        try:
            asyncio.run(SCENARIOS[name](h, build, *limits))
        finally:
            h.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
