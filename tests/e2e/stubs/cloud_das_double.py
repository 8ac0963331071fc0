#!/usr/bin/env python3
"""A test double of the cloud domain administration server (outside the system): it accepts the
manager's connection on loopback, logs every frame it receives, and once registered runs a fixed
scenario: PING, two WEB_SCALE notices (2, then 3), a 600-byte WEB_SCALE (4) in parts of 255,
255 and 90 bytes, then silence until the manager closes the link.

cloud_das_double.py PORT LOGFILE
"""
import socket
import sys
import time

port, logname = int(sys.argv[1]), sys.argv[2]
log = open(logname, "a", buffering=1)


def note(text):
    log.write("%.3f %s\n" % (time.time(), text))


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def frame(ftype, data, body=b"", more=0):
    return bytes([0x07, 0x14, ftype, data, len(body), more, 0, 0]) + body


srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(4)
srv.settimeout(60)
note("listening")
c, _ = srv.accept()
note("accepted")
c.settimeout(120)
h = recv_exact(c, 8)
if h is None:
    note("closed before registering")
    sys.exit(1)
body = recv_exact(c, h[4]) if h[4] else b""
note("frame type=%d data=%d len=%d more=%d body=%s" % (h[2], h[3], h[4], h[5], body.hex()))

c.sendall(frame(2, 0))
pong = recv_exact(c, 8)
note("pong %s" % (pong.hex() if pong else "none"))
c.sendall(frame(3, 2, b"\x00"))  # the first notice only records the value
time.sleep(0.5)
c.sendall(frame(3, 3, b"\x00"))
time.sleep(0.5)
big = bytes(600)
c.sendall(frame(3, 4, big[:255], 1))
time.sleep(0.2)
c.sendall(frame(3, 4, big[255:510], 1))
time.sleep(0.2)
c.sendall(frame(3, 4, big[510:], 0))
last = time.time()
note("scaled")
c.settimeout(60)
try:
    while True:
        d = c.recv(256)
        if not d:
            break
        note("unexpected %s" % d.hex())
    note("closed after %.1f" % (time.time() - last))
except socket.timeout:
    note("still open after %.1f" % (time.time() - last))
