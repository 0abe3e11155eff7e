"""Toolpath generation and checkpoints end to end: a drawing sent from a tab
becomes G-code at the fake toolpath service and is carved on the fake
device; a running job is saved as a checkpoint, the driver restarted and the
rest of the job carved from the saved line; a full disk and a kill -9 during
a save leave the previous checkpoint whole."""
import errno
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
    tab = await connected_client(h, "--move-ms", "1")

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
    await device_received_last(h, program_lines(text))
    streamed = [line for line in h.device_lines()[before:] if line.startswith("G")]
    check(streamed == program_lines(text), "the device received %d moves for %d lines" % (len(streamed),
                                                                                       len(program_lines(text))))
    h.stop_driver()


def data_folder(h):
    """The per-user folder of the checkpoint file and its copies of the job files."""
    return os.path.join(h.folder, ".local/share/Quillmoor-Driver")


CHECKPOINT = "checkpoint-current.json"
ANSWER_TYPES = {"saveCheckpoint": "DEVICE_CONTROL_SAVE_CHECKPOINT", "checkCheckpoint": "DEVICE_CONTROL_CHECK_CHECKPOINT",
                "recoverCheckpoint": "DEVICE_CONTROL_RECOVER_CHECKPOINT", "carve": "DEVICE_CONTROL_CARVE",
                "restoreCheckpointCoordinates": "DEVICE_CONTROL_RESTORE_CHECKPOINT_COORDINATES"}


def stored_checkpoint(h):
    """The checkpoint file's text and its parse; the parse fails the
    scenario when the text is not one whole checkpoint."""
    with open(os.path.join(data_folder(h), CHECKPOINT), encoding="utf-8") as f:
        text = f.read()
    try:
        stored = json.loads(text)
    except ValueError as e:
        raise Failed("the checkpoint file does not parse (%s): %r" % (e, text[-200:]))
    for member in ("completedLine", "resumeLine", "fileHash", "originalFileName", "recoveryFiles", "safeStopWpos"):
        check(member in stored, "the checkpoint file lacks %s: %r" % (member, text[-200:]))
    return text, stored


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


async def device_received_last(h, expected):
    """Waits until the device's last received lines are `expected` (the
    device shows what it received a little later than it received it)."""
    try:
        await wait_until(lambda: h.device_lines()[-len(expected):] == expected, "the lines on the device", 10)
    except Failed:
        lines = h.device_lines()[-len(expected):]
        first = next((i for i, (a, b) in enumerate(zip(lines, expected)) if a != b), min(len(lines), len(expected)))
        raise Failed("the device received %s where %s was expected (from line %d of %d)" % (
            lines[first:first + 5], expected[first:first + 5], first, len(expected)))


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


async def listed(tab, program, completed):
    """Checks that the stored checkpoint is listed as valid at `completed`."""
    found = await checkpoint_answer(tab, "checkCheckpoint")
    data = found["data"]
    check(found["status"] == "success" and data["hasCheckpoint"] and data["filesValid"] and
          (data["completedLine"], data["resumeLine"]) == (completed, completed + 1) and
          data["totalPreparedLines"] == len(program_lines(program)), "check %s" % found)


async def recovered(tab, program, completed):
    """Lists and recovers the stored checkpoint; the tab receives the job's
    file and the line to go on from."""
    await listed(tab, program, completed)
    answer = await checkpoint_answer(tab, "recoverCheckpoint")
    data = answer["data"]
    check(answer["status"] == "success" and (data["ackLine"], data["resumeLine"]) == (completed, completed + 1) and
          data["coordinatesRestored"], "recover %s" % answer)
    file_id, cutter, text = output_frame(await tab.frame())
    check((file_id, cutter, text) == (data["fileId"], 1, stored_text(program)), "recovered file %r, cutter %d: %r" %
          (file_id, cutter, text[:80]))


async def restored(tab, stored, program, root=""):
    """The stored checkpoint is whole: listed as valid, its copy of the job
    (below `root`) holds the job, and the machine's coordinates are restored
    from it."""
    await listed(tab, program, stored["completedLine"])
    for entry in stored["recoveryFiles"]:
        with open(root + entry["path"], encoding="utf-8") as f:
            check(f.read() == stored_text(program), "the checkpoint's copy of the job %s" % entry["path"])
    answer = await checkpoint_answer(tab, "restoreCheckpointCoordinates")
    check(answer["status"] == "success" and answer["data"]["coordinatesRestored"], "restore %s" % answer)


async def checkpoint_save_recover_resume(h):
    tab = await started_long_job(h)
    completed = await saved_checkpoint(h, tab)
    job_lines_before_save(h, LONG_PROGRAM, completed)
    text, stored = stored_checkpoint(h)
    check(stored["completedLine"] == completed, "the stored checkpoint %s" % stored)
    # The checkpoint keeps the account as a key, never the token itself.
    for secret in (TOKEN, API_KEY, MQTT_PASSWORD):
        check(secret not in text, "a secret appears in the checkpoint file")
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
    # The descent runs at the approach feed; the job's own feed follows it.
    check(stored["modalBefore"]["feed"] == 600, "the saved feed %s" % stored["modalBefore"])
    # Every mode is set again: feed-rate mode, plane, work system, the
    # spindle off at the job's speed, the coolant, and last the motion the
    # resumed lines move in with the job's feed.
    modal = stored["modalBefore"]
    motion = modal.get("motion", "G1")
    entry = ["G21", "G90", "G94", "G17", "G54", "G0 Z3.800", "G0 X%.3f Y%.3f" % (x, y),
             "M5 S%.0f" % modal.get("spindleSpeed", 0), modal["coolant"] if modal["coolant"] in ("M7", "M8") else "M9",
             "G1 Z%.3f F300.000" % z, "%s F600.000" % (motion if motion in ("G0", "G80") else "G1")]
    job = program_lines(LONG_PROGRAM)
    expected = entry + job[completed:]
    await device_received_last(h, expected)
    # Between the save and the entry only the coordinate restore ran.
    lines = h.device_lines()
    between = lines[lines.index("M9", lines.index("$G")) + 1:-len(expected)]
    check(not set(between) & set(job[2:]), "between the save and the resume the device received %s" % between)
    # The completed job's checkpoint is gone.
    await wait_until(lambda: not os.path.exists(os.path.join(data_folder(h), CHECKPOINT)), "the checkpoint removed")
    h.stop_driver()


def job_program(variant=0):
    """A job that sets every axis it moves, so that it can start where an
    earlier save left the machine, and long enough to be saved while it
    runs on a busy machine; `variant` makes its text different."""
    return "G21\nG90\nG0 Z0\n" + "".join("G1 X%d Y%d F600\n" % (i % 10, (i + variant) % 7) for i in range(2000))


async def carving(h, tab, program):
    """Uploads `program` on a connected tab and carves it until it streams."""
    await tab.send(b"\x01" + program.encode())
    saved = await tab.expect(is_answer)
    check(saved["type"] == "GCODE_FILE_SAVED", "upload %s" % saved)
    before = len(h.device_lines())
    answer = await tab.answer("carve")
    check(answer["status"] == "success", "carve %s" % answer)
    await wait_until(lambda: len(h.device_lines()) > before + 20, "the job streaming")


def private_tmpfs(h, folder, size):
    """The wrapper that mounts a tmpfs of `size` on `folder` in the driver's
    mount namespace; skips where no such namespace can be made."""
    probe_folder = os.path.join(h.folder, "tmpfs-probe")
    os.makedirs(probe_folder)
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
    probe = subprocess.run(unshare + ["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", probe_folder],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if shutil.which("unshare") is None or probe.returncode != 0:
        raise Skipped("no private mount namespace here to give the driver a small file system")
    return ["sh", "-c", 'mkdir -p "$0" && mount -t tmpfs -o size=%s,mode=0700 tmpfs "$0" && exec "$@"' % size, folder]


def fill(folder):
    """Fills the file system of `folder` to the last byte."""
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as out:
        for block in (65536, 4096, 512, 1):
            try:
                while True:
                    out.write(b"\0" * block)
            except OSError as e:
                check(e.errno == errno.ENOSPC, "filling the file system: %s" % e)


async def disk_full_during_checkpoint_save(h):
    h.start_account_service()
    h.start_device("--move-ms", "20")
    tab = await reconnected_client(h, wrapper=private_tmpfs(h, data_folder(h), "256k"))
    # The driver's view of its data folder, on the file system of its own namespace.
    folder = "/proc/%d/root%s" % (h.driver.proc.pid, data_folder(h))
    if not os.access(folder, os.R_OK):
        raise Skipped("the driver's file system cannot be read through /proc here")
    await carving(h, tab, job_program())
    completed = await saved_checkpoint(h, tab)
    with open(os.path.join(folder, CHECKPOINT), "rb") as f:
        before = f.read()
    stored = json.loads(before)

    check(stored["completedLine"] == completed, "the stored checkpoint %s" % stored)
    copies = sorted(os.listdir(os.path.join(folder, "checkpoint-files")))

    # The disk fills up: a save fails with an error answer, leaves nothing
    # behind and the stored checkpoint as it was; whether the checkpoint file
    # (the same job again: its copy is kept) or the copy of a new job meets
    # the full disk.
    fill(folder)
    for program, message in ((job_program(), "Cannot write checkpoint"),
                             (job_program(2), "Cannot persist recovery G-code")):
        await carving(h, tab, program)
        failed = await checkpoint_answer(tab, "saveCheckpoint")
        check((failed["status"], failed["code"], failed["data"]) == ("error", "23330007", {"message": message}),
              "a save on a full disk %s" % failed)
        check(sorted(os.listdir(folder)) == [CHECKPOINT, "checkpoint-files", "filler"] and
              sorted(os.listdir(os.path.join(folder, "checkpoint-files"))) == copies,
              "left behind %s %s" % (os.listdir(folder), os.listdir(os.path.join(folder, "checkpoint-files"))))
        with open(os.path.join(folder, CHECKPOINT), "rb") as f:
            check(f.read() == before, "the previous checkpoint changed")
        await restored(tab, stored, job_program(), "/proc/%d/root" % h.driver.proc.pid)

    # Once there is room again, saves succeed.
    os.remove(os.path.join(folder, "filler"))
    await carving(h, tab, job_program(1))
    completed = await saved_checkpoint(h, tab)
    await recovered(tab, job_program(1), completed)
    h.stop_driver()


# Kills a process with SIGKILL the moment a temporary file (a name with
# ".tmp.") is created in a folder, and prints that name. A process of its own,
# so that no other thread of the scenario delays the kill; inotify through
# the C library. Arguments: folder, pid. Prints "watching" once it watches.
KILL_ON_CREATE = r"""
import ctypes, ctypes.util, os, signal, struct, sys
libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
fd = libc.inotify_init1(os.O_CLOEXEC)
if fd < 0 or libc.inotify_add_watch(fd, sys.argv[1].encode(), 0x100) < 0:
    sys.exit("no inotify: errno %d" % ctypes.get_errno())
print("watching", flush=True)
while True:
    events = os.read(fd, 65536)
    while events:
        length = struct.unpack_from("iIII", events)[3]
        name = events[16:16 + length].rstrip(b"\0")
        events = events[16 + length:]
        if b".tmp." in name:
            os.kill(int(sys.argv[2]), signal.SIGKILL)
            print(name.decode(), flush=True)
            sys.exit(0)
"""


def kill_on_create(h, folder, pid):
    watcher = h.start(Child(["/usr/bin/python3", "-c", KILL_ON_CREATE, folder, str(pid)]))
    if watcher.out.wait(lambda line: line == "watching") is None:
        raise Skipped("no inotify here to catch the save's temporary files: " + watcher.err.text())
    return watcher


async def kill_during_checkpoint_save(h):
    h.start_account_service()
    h.start_device("--move-ms", "20")
    tab = await reconnected_client(h)
    programs = {}
    await carving(h, tab, job_program())
    await saved_checkpoint(h, tab)
    text, stored = stored_checkpoint(h)
    programs[stored["fileHash"]] = job_program()
    caught = 0
    # The save writes the copy of a new job first, then the checkpoint file.
    stages = (os.path.join(data_folder(h), "checkpoint-files"), data_folder(h))
    for variant, folder in enumerate(stages, 1):
        # A new job, saved; the driver is killed as soon as the save starts
        # to write a file.
        program = job_program(variant)
        await carving(h, tab, program)
        watcher = kill_on_create(h, folder, h.driver.proc.pid)
        await tab.send({"action": "saveCheckpoint"})
        # Every save writes a temporary file, so the kill always comes; on a
        # busy machine it may land only after the save has finished, which
        # the invariant below must survive as well.
        await wait_until(lambda: h.driver.proc.poll() is not None, "the kill")
        check(h.driver.proc.poll() == -signal.SIGKILL, "the driver ended with %s; the tab received %s" %
              (h.driver.proc.returncode, tab.inbox[-3:]))
        created = watcher.out.wait(lambda line: line != "watching")
        check(created is not None, "the save ended without writing a file: %s" % tab.inbox[-3:])
        watcher.stop()
        caught += os.path.exists(os.path.join(folder, created))
        # The checkpoint file is the previous one or the new one, whole.
        new_text, new_stored = stored_checkpoint(h)
        if new_text != text:
            check(new_stored["fileHash"] not in programs, "the checkpoint changed to an older job's")
            programs[new_stored["fileHash"]] = program
            text = new_text
        tab = await reconnected_client(h)
        await restored(tab, json.loads(text), programs[json.loads(text)["fileHash"]])
    print("kill -9 landed while the save wrote a file in %d of %d saves" % (caught, len(stages)))
    h.stop_driver()


SCENARIOS = {
    "toolpath_generation": toolpath_generation,
    "checkpoint_save_recover_resume": checkpoint_save_recover_resume,
    "disk_full_during_checkpoint_save": disk_full_during_checkpoint_save,
    "kill_during_checkpoint_save": kill_during_checkpoint_save,
}
