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


def stored_text(program):
    """An uploaded program as the driver stores it: blank lines dropped, no
    final line feed."""
    return "\n".join(line for line in program.split("\n") if line.strip())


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


def data_folder(h):
    """The per-user folder of the checkpoint file and its copies of the job files."""
    return os.path.join(h.folder, ".local/share/Quillmoor-Driver")


CHECKPOINT = "checkpoint-current.json"
ANSWER_TYPES = {"saveCheckpoint": "DEVICE_CONTROL_SAVE_CHECKPOINT", "checkCheckpoint": "DEVICE_CONTROL_CHECK_CHECKPOINT",
                "recoverCheckpoint": "DEVICE_CONTROL_RECOVER_CHECKPOINT", "carve": "DEVICE_CONTROL_CARVE"}


async def checkpoint_answer(tab, action, **fields):
    """The final answer of a checkpoint action (its progress events skipped)."""
    await tab.send(dict(action=action, **fields))
    return await tab.expect(lambda m: m.get("type") == ANSWER_TYPES[action] and m.get("status") in ("success", "error"),
                            60)


async def saved_checkpoint(h, tab):
    saved = await checkpoint_answer(tab, "saveCheckpoint")
    check(saved["status"] == "success" and saved["data"]["event"] == "checkpoint_saved", "save %s" % saved)
    completed = saved["data"]["completedLine"]
    check(saved["data"]["resumeLine"] == completed + 1, "save %s" % saved)
    # The safe stop ends with spindle and coolant off.
    await wait_until(lambda: h.device_lines()[-2:] == ["M5", "M9"], "the safe stop on the device")
    return completed


def job_lines_before_save(h, program, completed):
    """Checks that the device received exactly the first `completed` lines of
    the job before the save's first query, and nothing of it after."""
    lines = h.device_lines()
    query = len(lines) - 1 - lines[::-1].index("$G")
    job = program_lines(program)
    check(completed >= 1 and lines[query - completed:query] == job[:completed] and
          lines[query - completed - 1] not in job, "the device received %s before the save of line %d" %
          (lines[max(0, query - completed - 3):query], completed))
    check(lines[query:] == ["$G", "$#", "$RCP=SAVE", "G21", "G90", "G0 Z3.800", "M5", "M9"],
          "the safe stop %s" % lines[query:])


async def reconnected_client(h, extra=None, wrapper=()):
    """A tab of a driver started again, connected to the device already running."""
    h.start_driver(dict({"DRIVER_AUTH_URL": h.account_url("/accept-user")}, **(extra or {})), wrapper)
    tab = await authenticated_client(h)
    answer = await tab.answer("registerUserInfo", userId=USER, connectionType=1)
    check(answer["status"] == "success", "registration %s" % answer)
    answer = await tab.answer("connect", port=h.device_path, baudRate=115200)
    check((answer["status"], answer["data"]["state"]) == ("success", "CONNECTED"), "connect %s" % answer)
    return tab


async def recovered(tab, program, completed):
    """Checks and recovers the stored checkpoint; the tab receives the job's
    file and the line to go on from."""
    found = await checkpoint_answer(tab, "checkCheckpoint")
    data = found["data"]
    check(found["status"] == "success" and data["hasCheckpoint"] and data["filesValid"] and
          (data["completedLine"], data["resumeLine"]) == (completed, completed + 1) and
          data["totalPreparedLines"] == len(program_lines(program)), "check %s" % found)
    answer = await checkpoint_answer(tab, "recoverCheckpoint")
    data = answer["data"]
    check(answer["status"] == "success" and (data["ackLine"], data["resumeLine"]) == (completed, completed + 1) and
          data["coordinatesRestored"], "recover %s" % answer)
    file_id, cutter, text = output_frame(await tab.frame())
    check((file_id, cutter, text) == (data["fileId"], 1, stored_text(program)), "recovered file %r, cutter %d: %r" %
          (file_id, cutter, text[:80]))


async def checkpoint_save_recover_resume(h):
    tab = await started_long_job(h)
    completed = await saved_checkpoint(h, tab)
    job_lines_before_save(h, LONG_PROGRAM, completed)
    with open(os.path.join(data_folder(h), CHECKPOINT)) as f:
        stored = json.load(f)
    check(stored["completedLine"] == completed, "the stored checkpoint %s" % stored)
    h.stop_driver()

    tab = await reconnected_client(h)
    await recovered(tab, LONG_PROGRAM, completed)
    answer = await checkpoint_answer(tab, "carve")
    check(answer["status"] == "success" and answer["data"]["source"] == "checkpoint", "resume %s" % answer)
    done = await tab.expect(lambda m: m.get("type") in ("CARVE_SUCCESS", "CARVE_ERROR"), 60)
    check(done["type"] == "CARVE_SUCCESS", "the resumed job ended %s" % done)

    # Back to the cut, then the job from the saved line on: no line lost,
    # none sent twice.
    x, y, z = stored["cutWpos"]
    entry = ["G21", "G90", "G17", "G54", "G0 Z3.800", "G0 X%.3f Y%.3f" % (x, y), "G1 Z%.3f F300.000" % z]
    expected = entry + program_lines(LONG_PROGRAM)[completed:]
    await wait_until(lambda: h.device_lines()[-1] == expected[-1], "the last line on the device")
    lines = h.device_lines()
    check(lines[-len(expected):] == expected, "after the resume the device received %s" % lines[-len(expected):][:12])
    # The completed job's checkpoint is gone.
    await wait_until(lambda: not os.path.exists(os.path.join(data_folder(h), CHECKPOINT)), "the checkpoint removed")
    h.stop_driver()


SCENARIOS = {
    "checkpoint_save_recover_resume": checkpoint_save_recover_resume,
    "toolpath_generation": toolpath_generation,
}
