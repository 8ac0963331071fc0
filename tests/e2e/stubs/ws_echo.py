#!/usr/bin/env python3
"""A websocket back end for the reverse-proxy tests (python3-websockets).

ws_echo.py PORT: on 127.0.0.1:PORT, answers every message with the same message, except:
  "bye"     the back end drops the connection (TCP close, no close frame), as a back end that
            goes down does
  "slow..." the message comes back one second later
"""
import asyncio
import sys

import websockets


async def echo(ws, path=None):
    try:
        async for message in ws:
            if message == "bye":
                ws.transport.close()
                return
            if isinstance(message, str) and message.startswith("slow"):
                await asyncio.sleep(1)
            await ws.send(message)
    except websockets.ConnectionClosed:
        return


async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1]), max_size=None):
        await asyncio.Future()


asyncio.run(main())
