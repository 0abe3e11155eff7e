# A browser-like client of the serve-mode driver. Modes:
#   greet PORT    connect from a loopback Origin, print the greeting's type,
#                 print "ready", then wait for the driver to close the
#                 connection and print "close <code> <reason>".
#   greet6 PORT   the same over [::1], where "localhost" often leads browsers.
#   flood PORT N  open N connections at once, count the greetings, close
#                 them, then check that one more client is still greeted;
#                 prints "greeted <count>" and "served".
#   hostile PORT  before authenticating send a deeply nested text and check
#                 the refusal; prints "refused <code> <close code> <reason>".
#   carve PORT DEVICE PROGRAM  authenticate, register, connect the machine on
#                 DEVICE, upload the file PROGRAM as one binary task-file frame,
#                 carve it and follow the job; prints "saved <fileType>",
#                 "started <taskId>", then "success <taskId> <progress events>
#                 <last progress>" or "failed <message>".
import asyncio
import json
import sys

import websockets

ORIGIN = "http://localhost:3000"


async def connect(port, host="127.0.0.1"):
    return await websockets.connect(
        f"ws://{host}:{port}/ws", origin=ORIGIN, open_timeout=20, ping_interval=None, max_size=None
    )


async def greet(port, host="127.0.0.1"):
    ws = await connect(port, host)
    hello = json.loads(await asyncio.wait_for(ws.recv(), 20))
    print(hello["type"], flush=True)
    print("ready", flush=True)
    try:
        while True:
            await asyncio.wait_for(ws.recv(), 30)
    except websockets.ConnectionClosed:
        print(f"close {ws.close_code} {ws.close_reason}", flush=True)


async def flood(port, count):
    async def one():
        try:
            ws = await connect(port)
        except Exception:
            return None
        try:
            text = await asyncio.wait_for(ws.recv(), 5)
            return ws if json.loads(text)["type"] == "APP_VERSION" else None
        except Exception:
            await ws.close()
            return None

    clients = await asyncio.gather(*(one() for _ in range(count)))
    greeted = [c for c in clients if c is not None]
    print(f"greeted {len(greeted)}", flush=True)
    for c in greeted:
        await c.close()
    for _ in range(100):
        try:
            ws = await connect(port)
            text = await asyncio.wait_for(ws.recv(), 5)
            if json.loads(text)["type"] == "APP_VERSION":
                await ws.close()
                print("served", flush=True)
                return
        except Exception:
            await asyncio.sleep(0.1)


async def hostile(port):
    ws = await connect(port)
    await asyncio.wait_for(ws.recv(), 20)
    await ws.send("[" * 100000 + "]" * 100000)
    answer = json.loads(await asyncio.wait_for(ws.recv(), 20))
    try:
        await asyncio.wait_for(ws.recv(), 20)
    except websockets.ConnectionClosed:
        print(f"refused {answer['code']} {ws.close_code} {ws.close_reason}", flush=True)


async def expect(ws, wanted, seen=None, stop=None):
    # Reads until a message of type `wanted` (or `stop`); answers heartbeats;
    # counts the other message types in `seen`.
    while True:
        text = await asyncio.wait_for(ws.recv(), 60)
        if text == "ping":
            await ws.send("pong")
            continue
        message = json.loads(text)
        if message.get("type") in (wanted, stop):
            return message
        if seen is not None:
            seen[message.get("type")] = seen.get(message.get("type"), 0) + 1
            if message.get("type") == "CARVE_PROGRESS":
                seen["last"] = message["data"]["progress"]
            if message.get("type") == "CARVE_ERROR":
                return message


CONNECT_TYPE = "DEVICE_CONNECT"


async def carve(port, device, program):
    ws = await connect(port)
    await expect(ws, "APP_VERSION")
    await ws.send(json.dumps({"type": "auth", "token": "token-a"}))
    answer = await expect(ws, "OTHER")
    if answer["code"] != "20000001":
        print("failed " + json.dumps(answer), flush=True)
        return
    await ws.send(json.dumps({"action": "registerUserInfo", "userId": "alice"}))
    answer = await expect(ws, "DEVICE_REGISTER_USER_INFO")
    if answer["status"] != "success":
        print("failed " + json.dumps(answer), flush=True)
        return
    await ws.send(json.dumps({"action": "connect", "port": device, "baudRate": 115200}))
    while True:
        answer = await expect(ws, "DEVICE_STATUS_CHANGE", stop=CONNECT_TYPE)
        if answer["status"] == "error":
            print("failed " + json.dumps(answer), flush=True)
            return
        if answer["code"] == "21000005":
            break
    with open(program, "rb") as f:
        await ws.send(b"\x01" + f.read())
    answer = await expect(ws, "GCODE_FILE_SAVED")
    print("saved " + answer["data"]["fileType"], flush=True)
    # The machine may still be settling after its first status: a refused
    # start is asked again.
    for _ in range(100):
        await ws.send(json.dumps({"action": "carve", "data": {"fileType": "gcode"}}))
        answer = await expect(ws, "DEVICE_CONTROL_CARVE")
        if answer["status"] == "success":
            break
        await asyncio.sleep(0.1)
    if answer["status"] != "success":
        print("failed " + json.dumps(answer), flush=True)
        return
    task = answer["data"]["taskId"]
    print("started " + task, flush=True)
    seen = {}
    answer = await expect(ws, "CARVE_SUCCESS", seen)
    if answer["type"] == "CARVE_SUCCESS" and answer["data"]["taskId"] == task:
        print(f"success {task} {seen.get('CARVE_PROGRESS', 0)} {seen.get('last')}", flush=True)
    else:
        print("failed " + json.dumps(answer), flush=True)
    await ws.close()


mode, port = sys.argv[1], int(sys.argv[2])
if mode == "greet":
    asyncio.run(greet(port))
elif mode == "greet6":
    asyncio.run(greet(port, "[::1]"))
elif mode == "flood":
    asyncio.run(flood(port, int(sys.argv[3])))
elif mode == "carve":
    try:
        asyncio.run(asyncio.wait_for(carve(port, sys.argv[3], sys.argv[4]), 240))
    except Exception as e:  # one line for the test to show
        print(f"failed {type(e).__name__} {e}", flush=True)
else:
    asyncio.run(hostile(port))
