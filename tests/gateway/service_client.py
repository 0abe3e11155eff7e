# A browser-like client of the serve-mode driver. Modes:
#   greet PORT    connect from a loopback Origin, print the greeting's type,
#                 print "ready", then wait for the driver to close the
#                 connection and print "close <code> <reason>".
#   flood PORT N  open N connections at once, count the greetings, close
#                 them, then check that one more client is still greeted;
#                 prints "greeted <count>" and "served".
#   hostile PORT  before authenticating send a deeply nested text and check
#                 the refusal; prints "refused <code> <close code> <reason>".
import asyncio
import json
import sys

import websockets

ORIGIN = "http://localhost:3000"


async def connect(port):
    return await websockets.connect(
        f"ws://127.0.0.1:{port}/ws", origin=ORIGIN, open_timeout=20, ping_interval=None, max_size=None
    )


async def greet(port):
    ws = await connect(port)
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


mode, port = sys.argv[1], int(sys.argv[2])
if mode == "greet":
    asyncio.run(greet(port))
elif mode == "flood":
    asyncio.run(flood(port, int(sys.argv[3])))
else:
    asyncio.run(hostile(port))
