"""Serve mode from a real browser: headless Chromium loads a page from a
loopback origin, whose token the driver checks at the service host's own
account endpoint, as it does for every loopback page. The scenario runs in a
private network and mount namespace where that host name is 127.0.0.1, the
fake account service listens on its HTTPS port 443 and the system's
certificate store is this run's test CA; the machine's own network, name
lookup and store are left alone."""
import fcntl
import struct

from e2e_harness import *  # noqa: F401,F403 - the harness is this suite's vocabulary

CHROMIUM = "/usr/bin/chromium"
ACCOUNT_HOST = "accounts.plintera.com"
INSIDE = "PLINTERA_E2E_PRIVATE_NETWORK"


def loopback_up():
    """Brings up the loopback interface of a new network namespace."""
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, siocgifflags, request))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))


def bind_over(source, target):
    subprocess.run(["mount", "--bind", source, target], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def chromium_dump(h, url, profile):
    argv = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run",
            "--user-data-dir=" + os.path.join(h.peers, profile), "--dump-dom", url]
    try:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
    except subprocess.TimeoutExpired:
        return ""
    return done.stdout.decode("utf-8", "replace")


async def in_private_network(h):
    """Runs this scenario again inside its own network and mount namespace."""
    if not os.path.exists(CHROMIUM):
        raise Skipped("Chromium is not installed at " + CHROMIUM)
    unshare = ["unshare", "-mn"] if os.geteuid() == 0 else ["unshare", "-rmn"]
    env = dict(os.environ, **{INSIDE: "1"})
    done = subprocess.run(unshare + ["/usr/bin/python3", os.path.abspath(sys.argv[0]), *sys.argv[1:4]],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=230)
    output = done.stdout.decode("utf-8", "replace")
    print(output, end="", flush=True)
    if done.returncode == SKIP or ("unshare:" in output and done.returncode != 0):
        raise Skipped("no private network namespace here (%s)" % output.strip().splitlines()[-1:])
    check(done.returncode == 0, "the scenario in its own namespace failed")


async def browser(h):
    if os.environ.get(INSIDE) != "1":
        return await in_private_network(h)
    loopback_up()
    h.start_account_service(443)
    hosts = os.path.join(h.peers, "hosts")
    with open(hosts, "w") as out:
        out.write("127.0.0.1 localhost %s\n" % ACCOUNT_HOST)
    bind_over(hosts, "/etc/hosts")
    bind_over(h.ca, h.SYSTEM_STORE)
    h.store_trusted = True

    site = os.path.join(h.peers, "site")
    os.makedirs(site)
    shutil.copy(os.path.join(h.source, "tests/gateway/browser_page.html"), os.path.join(site, "index.html"))
    with open(os.path.join(site, "probe.html"), "w") as out:
        out.write('<html><body><p id="p">chromium-runs</p></body></html>')
    server = h.start(Child(["/usr/bin/python3", os.path.join(h.source, "tests/gateway/browser_page_server.py"),
                            site]))
    port = server.out.wait(lambda line: line.isdigit())
    check(port is not None, "the page server did not start: " + server.err.text())
    origin = "http://127.0.0.1:" + port
    if "chromium-runs" not in chromium_dump(h, origin + "/probe.html", "profile-probe"):
        raise Skipped("Chromium cannot start here")

    h.start_device()
    h.start_driver()
    url = "%s/index.html?ws=%d&port=%s&token=%s&user=%s" % (origin, h.port, h.device_path, TOKEN, USER)
    dump = chromium_dump(h, url, "profile")
    h.received.append(dump)
    opening = '<pre id="result">'
    begin = dump.find(opening)
    check(begin >= 0, "the page did not finish: %s" % dump[-2000:])
    result = json.loads(dump[begin + len(opening):dump.find("</pre>", begin)])
    check("error" not in result and result.get("connected") == "CONNECTED" and result.get("jogged") is True,
          "the page's steps: %s" % result)
    await wait_until(lambda: "$J=G91 X1 F500" in h.device_lines(), "the jog on the device")
    asked = [json.loads(line) for line in open(h.requests)]
    check([r["target"] for r in asked] == ["/api/auth/user/validate"], "account requests %s" % asked)
    headers = dict(asked[0]["headers"])
    check(headers.get("Authorization") == TOKEN and headers.get("Host", "").split(":")[0] == ACCOUNT_HOST,
          "the token was checked at the service host: %s" % headers)
    h.stop_driver()


SCENARIOS = {"browser": browser}
