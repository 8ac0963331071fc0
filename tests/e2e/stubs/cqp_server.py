#!/usr/bin/env python3
"""A CQP back end for the end-to-end tests: registers a path with a handler's engine port and
speaks the 8-byte frames (magic 8 and 21, type, data, big-endian length).

cqp_server.py ENGINE_PORT PAYLOAD DIR
  Sends the registration frame (type 1) with PAYLOAD ("path:/p,sid:1,..."), then serves frames:
  pings (type 2) are answered with type 12, a pre-service question (type 3) is logged and
  answered with an upgrade frame (type 13) whose data byte is 0x80 (refused) when the question's
  query holds "deny", else 0; one whose query holds "hang" is never answered. Every file
  DIR/push-* that appears is sent as a push broadcast
  (type 20, its content "ids;message", the message framed as one WebSocket text frame, since the
  handler writes a push to its users as it comes) and removed. Output lines on stdout:
    registered           the handler answered the registration (type 12)
    question <json>      a pre-service question, its JSON on one line
    pushed <file>        a broadcast went out
    closed               the handler closed the link
"""
import json
import os
import select
import socket
import struct
import sys
import time

MAGIC = (8, 21)


def frame(ftype, payload=b"", data=0):
    return struct.pack(">BBBBi", MAGIC[0], MAGIC[1], ftype, data, len(payload)) + payload


def ws_text(data):
    assert len(data) < 126
    return bytes([0x81, len(data)]) + data


def say(line):
    print(line, flush=True)


def main():
    port, payload, box = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(frame(1, payload))
    buf = b""
    deadline = time.time() + 60
    while time.time() < deadline:
        for name in sorted(os.listdir(box)):
            if not name.startswith("push-"):
                continue
            path = os.path.join(box, name)
            with open(path, "rb") as f:
                body = f.read()
            os.unlink(path)
            ids, _, text = body.partition(b";")
            s.sendall(frame(20, ids + b";" + ws_text(text)))
            say("pushed " + name)
        r, _, _ = select.select([s], [], [], 0.05)
        if not r:
            continue
        got = s.recv(65536)
        if not got:
            say("closed")
            return
        buf += got
        while len(buf) >= 8:
            m0, m1, ftype, data, n = struct.unpack(">BBBBi", buf[:8])
            if len(buf) < 8 + n:
                break
            body, buf = buf[8:8 + n], buf[8 + n:]
            if ftype == 12:
                say("registered")
            elif ftype == 2:
                s.sendall(frame(12))
            elif ftype == 3:
                q = json.loads(body)
                say("question " + json.dumps(q, separators=(",", ":")))
                query = q.get("request", {}).get("query", "")
                if "hang" not in query:
                    s.sendall(frame(13, b"", 0x80 if "deny" in query else 0))
            else:
                say("frame %d" % ftype)
    say("timeout")


main()
