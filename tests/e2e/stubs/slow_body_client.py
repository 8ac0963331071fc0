#!/usr/bin/env python3
"""Sends a request body in two halves and holds the second half until a condition is met.

slow_body_client.py PORT PATH MODE SIZE LOG MARK WAIT [abort]
  MODE cl or chunked (chunks of 10,000 bytes); SIZE body bytes (a repeating pattern).
  After the first half it waits up to WAIT seconds for a line containing MARK in LOG (the
  upstream's record that body bytes arrived) and prints "early" when it came before the rest was
  sent, else "late". With "abort" it then closes the connection with a reset instead of sending
  the rest. Otherwise it sends the rest and prints the response's last line. The method is
  POST, or SLOW_METHOD from the environment.
"""
import os
import socket
import struct
import sys
import time

port, path, mode, size, logf, mark, wait = sys.argv[1:8]
abort = len(sys.argv) > 8 and sys.argv[8] == "abort"
size = int(size)
body = bytes((i * 7 + 3) % 251 for i in range(size))
method = os.environ.get("SLOW_METHOD", "POST")

if mode == "chunked":
    wire = b"".join(b"%x\r\n" % len(body[i:i + 10000]) + body[i:i + 10000] + b"\r\n" for i in range(0, size, 10000))
    wire += b"0\r\n\r\n"
    head = "%s %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" % (method, path)
else:
    wire = body
    head = "%s %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (method, path, size)

s = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
half = len(wire) // 2
s.sendall(head.encode() + wire[:half])


def seen():
    try:
        with open(logf) as f:
            return mark in f.read()
    except OSError:
        return False


deadline = time.time() + float(wait)
while not seen() and time.time() < deadline:
    time.sleep(0.05)
print("early" if seen() else "late", flush=True)
if abort:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    sys.exit(0)
s.sendall(wire[half:])
data = b""
while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < 10:
    part = s.recv(65536)
    if not part:
        break
    data += part
print(data.decode("latin-1").splitlines()[-1] if data else "no response")
