#!/usr/bin/env python3
"""Sends each message to a WebSocket echo and checks that it comes back unchanged; prints "OK",
or "mismatch ..." for the first message that does not.

    ws_echo_client.py URL MESSAGE...

A MESSAGE of the form random:N is N random bytes sent as a binary message, pause:S waits S
seconds before the next one; any other is text.
Needs python3-websockets (the system interpreter holds it)."""
import asyncio
import os
import sys

import websockets


async def main(url, messages):
    async with websockets.connect(url, max_size=None) as ws:
        for msg in messages:
            if isinstance(msg, float):
                await asyncio.sleep(msg)
                continue
            await ws.send(msg)
            got = await asyncio.wait_for(ws.recv(), 10)
            if got != msg:
                print("mismatch", type(msg).__name__, len(got), len(msg))
                return
    print("OK")


if __name__ == "__main__":
    msgs = [os.urandom(int(m[7:])) if m.startswith("random:") else float(m[6:]) if m.startswith("pause:") else m
            for m in sys.argv[2:]]
    asyncio.run(main(sys.argv[1], msgs))
