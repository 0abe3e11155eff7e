"""A WebSocket front for a local MQTT broker's TCP listener, for tests.

Usage: mqtt_ws_bridge.py BROKER_PORT [CERT KEY]
Listens on a free 127.0.0.1 port (TLS when CERT and KEY are given), accepts
the subprotocol "mqtt" and relays binary messages to and from the broker.
Prints the port on the first line of standard output.
"""
import asyncio
import ssl
import sys

import websockets


async def relay(websocket, broker_port):
    reader, writer = await asyncio.open_connection("127.0.0.1", broker_port)

    async def upstream():
        async for message in websocket:
            if isinstance(message, str):
                break
            writer.write(message)
            await writer.drain()
        writer.close()

    async def downstream():
        while True:
            data = await reader.read(65536)
            if not data:
                break
            await websocket.send(data)
        await websocket.close()

    tasks = [asyncio.ensure_future(upstream()), asyncio.ensure_future(downstream())]
    await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    for task in tasks:
        task.cancel()
    writer.close()


async def main():
    broker_port = int(sys.argv[1])
    context = None
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])

    async def handler(websocket, path=None):
        await relay(websocket, broker_port)

    server = await websockets.serve(handler, "127.0.0.1", 0, subprotocols=["mqtt"], ssl=context,
                                    compression=None, max_size=None, ping_interval=None)
    port = server.sockets[0].getsockname()[1]
    print(port, flush=True)
    await asyncio.Future()


asyncio.run(main())
