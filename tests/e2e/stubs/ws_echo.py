#!/usr/bin/env python3
"""A websocket back end for the reverse-proxy tests (python3-websockets).

ws_echo.py PORT: on 127.0.0.1:PORT, answers every message with the same message.
"""
import asyncio
import sys

import websockets


async def echo(ws, path=None):
    async for message in ws:
        await ws.send(message)


async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1]), max_size=None):
        await asyncio.Future()


asyncio.run(main())
