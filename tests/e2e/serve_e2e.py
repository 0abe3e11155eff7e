"""Serve mode as its users meet it: runs one end-to-end scenario against the
built plintera-driver started with --serve on loopback and real peers.

Usage: serve_e2e.py BUILD_DIR SOURCE_DIR SCENARIO
Scenarios live here and in the e2e_*.py modules beside this file (each with a
SCENARIOS table). Exit 0 when the scenario passed, 77 when it was skipped (the
reason is printed first: a facet the running build answers as unsupported or
not available, or a peer this machine cannot start), 1 when it failed. Every
scenario ends with the secrets check: no token, API key or MQTT password
appears in any file the driver wrote in the run (service log, diagnostics,
task files, checkpoints), any standard stream or any message a client
received.
"""
import glob
import importlib
import os
import sys

from e2e_harness import *  # noqa: F401,F403 - the harness is this suite's vocabulary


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


async def connect(h):
    tab = await connected_client(h)
    answer = await tab.answer("disconnect")
    check((answer["status"], answer["code"]) == ("success", "21000006"), "disconnect %s" % answer)
    h.stop_driver()


async def manual_controls(h):
    tab = await connected_client(h, "--homing-ms", "200", "--move-ms", "20")
    for action, fields, sent in (
        ("unlock", {}, lambda l: l == "$X"),
        ("home", {}, lambda l: l == "$H"),
        ("jog", {"direction": "X", "size": 1, "feedRate": 500}, lambda l: l.startswith("$J=")),
    ):
        before = len(h.device_lines())
        answer = await tab.answer(action, **fields)
        skip_if_unsupported(answer, action)
        # The machine takes the next control once homing has finished; a
        # status sample may miss the short homing cycle, so the jog is asked
        # again until the machine is free instead of waiting for a state.
        deadline = time.monotonic() + WAIT
        while action == "jog" and answer["status"] == "error" and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
            answer = await tab.answer(action, **fields)
        check(answer["status"] == "success", "%s %s" % (action, answer))
        await wait_until(lambda: any(sent(l) for l in h.device_lines()[before:]), action + " on the device")
    h.stop_driver()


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

    def streamed():
        return [l for l in h.device_lines()[before:] if l in expected or l.startswith("G")]

    # The device's log of received lines arrives on its own stream, maybe
    # after the driver's answer.
    await wait_until(lambda: len(streamed()) >= len(expected), "the device's log of the job")
    check(streamed() == expected, "the device received %s" % streamed())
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


async def pause_resume_cancel(h):
    tab = await started_long_job(h)
    answer = await tab.answer("pause")
    check(answer["status"] == "success", "pause %s" % answer)
    # The machine can resume once it reports that it holds.
    await tab.expect(lambda m: m.get("type") == "DEVICE_STATUS_CHANGE" and m["data"].get("state") == "HOLD")
    answer = await tab.answer("resume")
    check(answer["status"] == "success", "resume %s" % answer)
    answer = await tab.answer("cancel")
    check((answer["status"], answer["data"]["phase"]) == ("success", "accepted"), "cancel %s" % answer)
    streamed = len(h.device_lines())
    check(streamed < LONG_PROGRAM.count("\n"), "the device received the whole job before the cancel")
    # Nothing more of the job reaches the device once the cancel is through;
    # its end is an event of the same type as the answer, so it is taken
    # first, or it could be read as the second cancel's answer.
    await tab.expect(lambda m: m.get("type") == "DEVICE_CONTROL_CARVE_CANCEL" and
                     (m.get("data") or {}).get("terminal") is True, 60)
    again = await tab.answer("cancel")
    check(again["status"] == "error", "a second cancel %s" % again)
    h.stop_driver()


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

    def moves():
        return [l for l in h.device_lines()[before:] if l.startswith(("G0", "G1"))]
    # The device's log reaches the harness through its own pipe, which may
    # still be behind the job's end.
    try:
        await wait_until(lambda: len(moves()) >= 6, "the device's log of both files")
    except Failed:
        pass
    check(len(moves()) >= 6, "the device received the moves of both files: %s" % moves())
    h.stop_driver()


async def release_on_last_tab(h):
    # The account service accepts tokens without naming a user, so that the
    # tabs can register as two users.
    watcher = await authenticated_client(h, "/accept")
    answer = await watcher.answer("registerUserInfo", userId="u2", connectionType=1)
    check(answer["status"] == "success", "the other user's registration %s" % answer)
    first = await connected_client(h, "--homing-ms", "50")
    second = await Client(h, origin=None).open()
    await second.authenticate()
    answer = await second.answer("registerUserInfo", userId=USER, connectionType=1)
    check(answer["status"] == "success", "second tab registration %s" % answer)
    refused = await watcher.answer("connect", port=h.device_path, baudRate=115200)
    check(refused["status"] == "error" and "owned by another user" in json.dumps(refused),
          "another user's connect while the owner holds the machine %s" % refused)

    def pruned(tab_index):
        # The gateway handles a tab's close and releases in one pass, so the
        # logged close means the release decision has been taken.
        return lambda: h.service_log().count(" closed reason=") >= tab_index

    def is_release(message):
        return (message.get("type"), message.get("code")) == ("DEVICE_STATUS_CHANGE", "21000006")

    # One of the owner's two tabs closes: the other still drives the machine.
    await first.ws.close()
    await wait_until(pruned(1), "the first tab's close")
    before = len(h.device_lines())
    seen = []
    second.listeners.append(seen.append)
    await second.send({"action": "home"})
    answer = await second.expect(lambda m: is_answer(m) and m.get("type") != "DEVICE_STATUS_CHANGE")
    skip_if_unsupported(answer, "home")
    check(answer["status"] == "success", "the owner's second tab still drives the machine: %s" % answer)
    await wait_until(lambda: "$H" in h.device_lines()[before:], "the homing command on the device")

    # Status made after the answer offers homing again once nothing is in flight.
    def homed():
        after = seen[seen.index(answer) + 1:] if answer in seen else []
        return any(m.get("type") == "DEVICE_STATUS_CHANGE" and m["data"].get("state") == "IDLE" and
                   m["data"].get("controls", {}).get("home") for m in after)
    await wait_until(homed, "the machine idle after homing")
    check(not any(is_release(m) for m in second.inbox + watcher.inbox) and "serial_disconnect" not in h.service_log(),
          "the machine was released while the owner still had a tab")

    # The owner's last tab closes: the machine is released and the other
    # user may take it.
    await second.ws.close()
    await wait_until(pruned(2), "the second tab's close")
    released = await watcher.expect(is_release)
    check(released["data"] == {"isConnected": False, "state": "DISCONNECTED", "status": "DISCONNECTED"},
          "release %s" % released)
    check("serial_disconnect" in h.service_log(), "the serial port was closed")
    # The release keeps the port until GRBL has shown it at rest: a connect
    # until then is answered so, and the page asks again.
    deadline = time.monotonic() + WAIT
    while True:
        answer = await watcher.answer("connect", port=h.device_path, baudRate=115200)
        still = answer["data"].get("message", "") == \
            "The machine is still being released; connect again in a moment"
        if not still or time.monotonic() > deadline:
            break
    check((answer["status"], answer["data"].get("state")) == ("success", "CONNECTED"),
          "the other user connects the released machine: %s" % answer)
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
    "release_on_last_tab": release_on_last_tab,
    "batch_merge_and_carve": batch_merge_and_carve,
}


def all_scenarios():
    scenarios = dict(SCENARIOS)
    here = os.path.dirname(os.path.abspath(__file__))
    for path in sorted(glob.glob(os.path.join(here, "e2e_*.py"))):
        name = os.path.basename(path)[:-3]
        if name != "e2e_harness":
            scenarios.update(importlib.import_module(name).SCENARIOS)
    return scenarios


def main():
    build, source, name = sys.argv[1:4]
    scenarios = all_scenarios()
    harness = Harness(build, source)
    try:
        asyncio.run(asyncio.wait_for(scenarios[name](harness), 2400 if name == "soak" else 240))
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
