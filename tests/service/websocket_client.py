# A real browser-like client for the WebSocket server test: connects with an
# Origin while offering compression, exchanges text and a 50 MiB binary
# message with the echoing server, lets keep-alive pings run, and closes.
# Prints "ok" on success; any failed check raises and exits non-zero.
import asyncio
import sys

import websockets


async def main(port):
    uri = f"ws://127.0.0.1:{port}/ws?session=1"
    async with websockets.connect(
        uri,
        origin="https://app.example",
        compression="deflate",
        max_size=None,
        ping_interval=0.05,
        ping_timeout=120,
        open_timeout=120,
    ) as ws:
        assert ws.extensions == [], ws.extensions
        assert "Sec-WebSocket-Extensions" not in ws.response_headers
        assert "Sec-WebSocket-Protocol" not in ws.response_headers

        await ws.send("hello \u20ac")
        assert await ws.recv() == "echo:hello \u20ac"

        data = bytes(range(256)) * (50 * 1024 * 1024 // 256)
        await ws.send(data)
        back = await ws.recv()
        assert back == data, len(back)

        pong = await ws.ping(b"keep-alive")
        await asyncio.wait_for(pong, 10)
        await asyncio.sleep(0.2)  # several automatic pings go by

        await ws.send("last")
        assert await ws.recv() == "echo:last"
        await ws.close(1000, "done")
        assert ws.close_code == 1000, ws.close_code
        assert ws.close_reason == "done", ws.close_reason
    print("ok")


asyncio.run(main(int(sys.argv[1])))
