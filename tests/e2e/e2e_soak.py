"""Serve mode under load, the run of `make soak` (not part of `make test`):
browser tabs receive status while a 200,000-line job streams to the fake
device throttled at 115200 baud, and one tab uploads 100 MiB of G-code while
the job streams. Prints one table of figures and goals; it reports the goals,
it does not assert them. It asserts what must hold under any load: the
driver's 8 session slots are all served and a ninth page is refused once its
token is checked (all 8 are signed in), every tab admitted stays open, the device receives the
program line for line, the job ends in success and the upload is answered.

The first tab owns the machine and receives the job's per-line command echoes
and progress; the others are other users' tabs, each signed in with a login
token of its own (as different people's browsers are; one token holds at
most four user ids), which receive the status events. One Python process reads every tab, and it could not keep up with
the echoes and progress of a busy job at every tab (the driver then rightly
closes the tabs that fall behind).

SOAK_LINES shortens the job for a quick run and SOAK_UPLOAD_MIB the upload;
the table then says so."""
import bisect

from e2e_harness import *  # noqa: F401,F403 - the harness is this suite's vocabulary

LINES = 200000
UPLOAD_MIB = 100
SESSIONS = 8  # the driver's connections
LINK_BYTES_PER_SECOND = 11520.0


def position_key(x, y, z):
    return (round(x * 1000), round(y * 1000), round(z * 1000))


def report_key(report):
    """The machine position of a status report "<Run|MPos:1.000,2.000,0.000|...>"."""
    at = report.find("MPos:")
    if at < 0:
        return None
    try:
        x, y, z = (float(v) for v in report[at + 5:].split("|")[0].rstrip(">").split(",")[:3])
    except ValueError:
        return None
    return position_key(x, y, z)


def token_of(user):
    """A login token of the user's own; it holds the run's token, so that the
    harness's search for leaked secrets finds it too."""
    return "%s-%s" % (TOKEN, user)


def is_echo(text):
    return isinstance(text, str) and '"MACHINE_COMMAND_' in text


def upload_gcode(mib):
    """mib MiB of short moves, built from one repeated block."""
    block = "".join("G1 X%d.%03d Y%d F1200\n" % (i % 300, i % 1000, i % 200) for i in range(8192)).encode()
    size = mib * 1024 * 1024
    return (block * (size // len(block) + 1))[:size]


async def soak(h):
    count = int(os.environ.get("SOAK_LINES", str(LINES)))
    upload_mib = int(os.environ.get("SOAK_UPLOAD_MIB", str(UPLOAD_MIB)))
    # Every line moves to a position of its own, so a status event names the
    # device report it shows.
    program = ["G1 F3000 X0"] + ["G1 X%.3f Y%d" % (i / 1000.0, i % 97) for i in range(1, count)]
    # The account service answers without naming a user, so that each tab
    # may register a user of its own.
    h.start_account_service()
    h.start_driver({"DRIVER_AUTH_URL": h.account_url("/accept")})
    owner = await connected_client(h, "--link", "115200", "--report-times")
    # The upload runs in a process of its own, so that sending 100 MiB does
    # not hold up this process's reading of the other tabs.
    go = os.path.join(h.folder, "upload-go")
    uploader = h.start(Child(["/usr/bin/python3", os.path.abspath(__file__), "upload", str(h.port), str(upload_mib),
                              go], dict(os.environ, SOAK_TOKEN=token_of("soak-uploader"))))
    ready = await asyncio.to_thread(uploader.out.wait, lambda l: l in ("ready", "refused"), 120)
    check(ready == "ready", "the uploading tab did not start: %s %s" % (uploader.out.text(), uploader.err.text()))
    tabs = [owner]
    # The last two slots stay the machine owner's: its second tab takes one.
    second = await Client(h, origin=None).open()
    answer = await second.authenticate()
    check(answer["code"] == "20000001", "the owner's second tab's authentication %s" % answer)
    answer = await second.answer("registerUserInfo", userId=USER, connectionType=1)
    check(answer["status"] == "success", "the owner's second tab's registration %s" % answer)
    tabs.append(second)
    while len(tabs) + 1 < SESSIONS:  # the uploading tab is one of them
        tab = await Client(h, origin=None).open()
        user = "soak-viewer-%d" % len(tabs)
        answer = await tab.authenticate(token_of(user))
        check(answer["code"] == "20000001", "authentication %s" % answer)
        answer = await tab.answer("registerUserInfo", userId=user, connectionType=1)
        check(answer["status"] == "success", "registration %s" % answer)
        tabs.append(tab)
    # Every session slot is signed in: a ninth page is greeted and closed
    # with "Session capacity reached" once its token is checked.
    asked = time.monotonic()
    ninth = await Client(h, origin=None).open()
    try:
        answer = await ninth.authenticate(token_of("soak-ninth"))
    except Failed:
        check(ninth.close is not None and ninth.close[1] == "Session capacity reached",
              "a ninth page beside %d signed-in ones ended with %s" % (SESSIONS, ninth.close))
        refused = "%d %s" % ninth.close
    else:
        raise Failed("a ninth page was answered beside %d signed-in ones: %s" % (SESSIONS, answer))
    refused_ms = (time.monotonic() - asked) * 1000
    for tab in tabs:
        tab.skip = is_echo

    await owner.send(b"\x01" + ("\n".join(program) + "\n").encode())
    saved = await owner.expect(is_answer, 120)
    skip_if_unsupported(saved, "upload")
    check(saved["type"] == "GCODE_FILE_SAVED", "upload %s" % saved)

    arrivals = [[] for _ in tabs]
    streaming = asyncio.Event()

    def listener(index):
        def seen(message):
            if message.get("type") != "DEVICE_STATUS_CHANGE" or message.get("status") != "event":
                return
            where = ((message.get("data") or {}).get("positionData") or {}).get("machinePosition") or {}
            key = position_key(where["x"], where["y"], where["z"]) if "x" in where else None
            arrivals[index].append((time.monotonic(), key))
            if key is not None and key[0] >= 1000:
                streaming.set()  # a thousand lines are through
        return seen

    for index, tab in enumerate(tabs):
        tab.listeners.append(listener(index))
    before = len(h.device_lines())
    started = time.monotonic()
    answer = await owner.answer("carve")
    skip_if_unsupported(answer, "carve")
    check(answer["status"] == "success", "carve %s" % answer)

    # The upload, from the other process's tab while the job streams.
    await asyncio.wait_for(streaming.wait(), WAIT)
    open(go, "w").close()
    upload_start = time.monotonic()
    answered = await asyncio.to_thread(uploader.out.wait, lambda l: l.startswith("answer "), 1200)
    check(answered is not None, "the upload was not answered: %s" % uploader.err.text()[-2000:])
    _, upload_seconds, answer_text = answered.split(" ", 2)
    upload_seconds, uploaded = float(upload_seconds), json.loads(answer_text)

    done = await owner.expect(lambda m: m.get("type") in ("CARVE_SUCCESS", "CARVE_ERROR"),
                              60 + 3 * count * 17 / LINK_BYTES_PER_SECOND)
    ended = time.monotonic()
    check(done["type"] == "CARVE_SUCCESS", "the long job ended %s" % done)
    for index, tab in enumerate(tabs):
        check(tab.close is None, "tab %d was closed under load: %s" % (index, tab.close))
    # The fake prints what it received every 100 ms.
    await wait_until(lambda: len(h.device_lines()) - before >= len(program), "the device's last lines")
    streamed = [line for line in h.device_lines()[before:] if line.startswith("G1 ")]
    check(streamed == program, "the device received %d of %d program lines in order"
          % (sum(1 for a, b in zip(streamed, program) if a == b), len(program)))

    job_bytes = sum(len(line) + 1 for line in program)
    elapsed = ended - started
    utilisation = 100.0 * job_bytes / (elapsed * LINK_BYTES_PER_SECOND)
    reports = {}
    for line in h.device.err.text().split("\n"):
        if line.startswith("? "):
            _, at, text = line.split(" ", 2)
            key = report_key(text)
            if key is not None:
                reports.setdefault(key, []).append(int(at) / 1e9)
    gaps, latencies, unmatched, repeated = [], [], 0, 0
    for tab in arrivals:
        during = [(at, key) for at, key in tab if started <= at <= ended]
        gaps += [(b[0] - a[0]) * 1000 for a, b in zip(during, during[1:])]
        shown = set()
        for at, key in during:
            if key in shown:
                repeated += 1  # an unchanged status sent again
                continue
            shown.add(key)
            times = reports.get(key, [])
            i = bisect.bisect_right(times, at)
            if i == 0:
                unmatched += 1
                continue
            latencies.append((at - times[i - 1]) * 1000)

    # The pace through each tenth of the job from the owner's events (the
    # line a status shows is its X position in thousandths); * marks the
    # tenths the upload overlapped.
    pace, mark, tenth = [], None, 1
    for at, key in arrivals[0]:
        if key is None or not started <= at <= ended:
            continue
        if mark is None:
            mark = (at, key[0])
        elif key[0] >= tenth * count // 10:
            busy = "*" if mark[0] <= upload_start + upload_seconds and at >= upload_start else ""
            pace.append("%.0f%s" % ((key[0] - mark[1]) / (at - mark[0]), busy))
            mark, tenth = (at, key[0]), tenth + 1

    def spread(values):
        if not values:
            return "none"
        return "p50 %.0f ms, p95 %.0f ms, p99 %.0f ms, max %.0f ms" % (
            percentile(values, 0.5), percentile(values, 0.95), percentile(values, 0.99), max(values))

    shortened = "" if count == LINES else " (%d lines, not %d)" % (count, LINES)
    size = "" if upload_mib == UPLOAD_MIB else " (%d MiB, not %d)" % (upload_mib, UPLOAD_MIB)
    rows = [
        ("tabs receiving status", "%d of %d connections, a ninth refused in %.0f ms" % (
            len(tabs) + 1, SESSIONS, refused_ms), "%d" % SESSIONS, len(tabs) + 1 == SESSIONS),
        ("link utilisation", "%.1f %% (%d bytes in %.1f s)%s" % (utilisation, job_bytes, elapsed, shortened),
         ">= 95 %", utilisation >= 95.0),
        ("gap between status events", spread(gaps), "none over 250 ms", bool(gaps) and max(gaps) <= 250),
        ("device report to tab", spread(latencies), "none over 250 ms",
         bool(latencies) and max(latencies) <= 250),
        ("%d MiB G-code upload" % upload_mib, "%.1f s, answered %s %s%s" % (
            upload_seconds, uploaded["type"], uploaded["status"], size), "-", None),
    ]
    width = [max(len(str(row[i])) for row in rows + [("figure", "value", "goal")]) for i in range(3)]
    print("soak: %-*s  %-*s  %-*s  result" % (width[0], "figure", width[1], "value", width[2], "goal"))
    for name, value, goal, met in rows:
        print("soak: %-*s  %-*s  %-*s  %s" % (width[0], name, width[1], value, width[2], goal,
                                            "-" if met is None else "met" if met else "below"))
    print("soak: %d status events at %d tabs (%d repeating an unchanged status, %d not matched to a device "
          "report), %d command echoes" % (sum(map(len, arrivals)), len(tabs), repeated, unmatched,
                                           sum(tab.skipped for tab in tabs)))
    print("soak: lines/s through each tenth of the job (* while the upload ran): " + " ".join(pace))
    print("soak: the ninth connection was refused: %s" % refused)
    if uploaded["status"] != "success":
        print("soak: the upload was answered %s" % json.dumps(uploaded)[:300])
    h.stop_driver()


SCENARIOS = {"soak": soak}


async def upload(port, mib, go):
    """The uploading tab: authenticates, registers, prints "ready", waits for
    the file `go`, sends mib MiB of G-code as one batch file and prints
    "answer <seconds> <answer>" once the driver answered."""
    payload = batch_frame({"batchId": "soak", "fileId": "big", "fileName": "big.gcode"}, "") + upload_gcode(mib)
    # The whole frame is made before the clock starts, masked with the key 0
    # (which leaves the bytes as they are), so that the time measured is the
    # driver's and the link's, not this process's masking.
    frame = bytes([0x82, 0x80 | 127]) + len(payload).to_bytes(8, "big") + bytes(4) + payload
    del payload
    async with websockets.connect("ws://127.0.0.1:%d/ws" % port, ping_interval=None, max_size=None,
                                  open_timeout=WAIT) as ws:
        async def answer_of(request):
            if request is not None:
                await ws.send(request)
            async for text in ws:
                if text == "ping":
                    await ws.send("pong")
                elif text != "pong" and not is_echo(text):
                    message = json.loads(text)
                    if message.get("status") in ("success", "error") and message.get("type") != "APP_VERSION":
                        return message

        await ws.recv()  # the greeting
        auth = await answer_of(json.dumps({"type": "auth", "token": os.environ["SOAK_TOKEN"]}))
        registered = await answer_of(json.dumps({"action": "registerUserInfo", "userId": "soak-uploader",
                                                 "connectionType": 1}))
        ok = auth.get("code") == "20000001" and registered.get("status") == "success"
        print("ready" if ok else "refused", flush=True)
        if not ok:
            return
        while not os.path.exists(go):
            await asyncio.sleep(0.01)
        start = time.monotonic()
        ws.transport.write(frame)
        answer = await answer_of(None)
        print("answer %.3f %s" % (time.monotonic() - start, json.dumps(answer)), flush=True)


if __name__ == "__main__" and sys.argv[1:2] == ["upload"]:
    asyncio.run(upload(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]))
