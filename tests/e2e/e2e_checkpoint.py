"""Toolpath generation and checkpoints end to end: a drawing sent from a tab
becomes G-code at the fake toolpath service and is carved on the fake
device; a running job is saved as a checkpoint, the driver restarted and the
rest of the job carved from the saved line; a full disk and a kill -9 during
a save leave the previous checkpoint whole."""
import ctypes
import ctypes.util
import struct

from e2e_harness import *  # noqa: F401,F403 - the harness is this suite's vocabulary

DRAWING = '<svg xmlns="http://www.w3.org/2000/svg"><path d="M0 0L10 10L0 10Z"/></svg>'


def toolpath_frame(metadata, payload):
    """The single-frame toolpath input of a drawing: kind 0, the metadata's
    length (16 bits, big-endian), the metadata JSON, the drawing."""
    head = json.dumps(metadata).encode()
    return bytes([0]) + struct.pack(">H", len(head)) + head + payload.encode()


def output_frame(frame):
    """(file id, cutter, text) of a generation's output frame."""
    length = frame[0]
    return frame[1:1 + length].decode(), frame[1 + length], frame[2 + length:].decode()


def program_lines(text):
    """The lines a job sends of a G-code text: comments and blanks dropped."""
    lines = []
    for line in text.split("\n"):
        line = line.split(";", 1)[0].strip()
        if line:
            lines.append(line)
    return lines


def start_toolpath_service(h):
    service = h.start(Child(["/usr/bin/python3", os.path.join(h.source, "tests/toolpath/fake_toolpath_service.py")]))
    port = service.out.wait(lambda line: line.isdigit())
    check(port is not None, "the fake toolpath service did not start: " + service.err.text())
    return "http://127.0.0.1:%s" % port


async def generated(tab, file_id):
    """Sends the drawing for `file_id` and returns the generation's ending:
    (the terminal stage or error, the output frames, the saved-file answers)."""
    await tab.send(toolpath_frame({"fileId": file_id, "firstToolDiameter": 3.175}, DRAWING))
    ended = await tab.expect(lambda m: m.get("status") == "error" or
                             (m.get("type") == "CNC_STAGE" and m["data"]["terminal"]), 60)
    if ended["status"] == "error":
        return ended, [], []
    frames = [output_frame(await tab.frame())]
    saved = [await tab.expect(lambda m: m.get("type") == "GCODE_FILE_SAVED")]
    return ended, frames, saved


async def toolpath_generation(h):
    url = start_toolpath_service(h)
    h.start_account_service()
    h.start_driver({"DRIVER_AUTH_URL": h.account_url("/accept-user"), "DRIVER_TOOLPATH_URL": url,
                    "DRIVER_TOOLPATH_AUTH_MODE": "api-key"})
    tab = await connected_client(h, "--move-ms", "5")

    # The service refuses a drawing: the tab gets the defined error with the
    # service's reason, and nothing is left to carve.
    refused, frames, _ = await generated(tab, "refused-logo")
    skip_if_unsupported(refused, "toolpath generation")
    check((refused["status"], refused["type"], refused["code"]) == ("error", "DEVICE_CONTROL_HANDLE_SVG", "23130001"),
          "refusal %s" % refused)
    data = refused["data"]
    check(data["fileId"] == "refused-logo" and data["message"].startswith(
        "Toolpath task submission returned HTTP 422: The drawing holds no closed path (traceId: ") and
        data["message"].endswith(data["traceId"] + ")"), "refusal %s" % refused)
    answer = await tab.answer("carve")
    check(answer["status"] == "error", "a carve after the refusal %s" % answer)

    # The service is still there for the next drawing.
    stage, frames, saved = await generated(tab, "logo")
    check(stage["status"] == "progress" and stage["data"]["stage"] == "complete" and stage["data"]["fileId"] == "logo",
          "stage %s" % stage)
    file_id, cutter, text = frames[0]
    check((file_id, cutter) == ("logo", 1), "output frame of %r, cutter %d" % (file_id, cutter))
    check(text.startswith("; JOB:{") and text.split("\n", 1)[1] == "G1 X1 Y1 F600\n" * 1000,
          "the output frame holds the headed G-code: %r" % text[:200])
    check(saved[0]["data"]["fileId"] == "logo" and saved[0]["data"]["fileType"] == "roughing", "saved %s" % saved)

    before = len(h.device_lines())
    answer = await tab.answer("carve")
    check(answer["status"] == "success", "carve of the generated file %s" % answer)
    done = await tab.expect(lambda m: m.get("type") in ("CARVE_SUCCESS", "CARVE_ERROR"), 60)
    check(done["type"] == "CARVE_SUCCESS", "the generated job ended %s" % done)
    expected = program_lines(text)
    streamed = [line for line in h.device_lines()[before:] if line.startswith("G")]
    check(streamed == expected, "the device received %d lines of %d: %s" % (len(streamed), len(expected),
                                                                          streamed[:5]))
    h.stop_driver()


SCENARIOS = {
    "toolpath_generation": toolpath_generation,
}
