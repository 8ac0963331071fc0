#!/usr/bin/env python3
"""A test double of the cloud domain administration server (outside the system): it accepts the
manager's connection on loopback, logs every frame it receives, and once registered runs a fixed
scenario: PING, two WEB_SCALE notices (2, then 3), a 600-byte WEB_SCALE (4) in parts of 255,
255 and 90 bytes, then silence until the manager closes the link.

cloud_das_double.py PORT LOGFILE [SCRIPT]

With SCRIPT, the fixed scenario is replaced by the script's lines, run in order once the manager
registered, a PING every 2 s keeping the link alive in between:
  web N            WEB_SCALE to N
  was N [ENGINE]   WAS_SCALE to N, naming the engine that left
  wait PATH        until the file PATH exists (at most 60 s)
Each line done is logged as "done LINE"; "script over" ends it, and the link stays open.
"""
import os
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


def run_script(path):
    """The lines of the script; the manager's PONGs are read and dropped as they come."""
    c.settimeout(0.2)

    def keep_alive(seconds):
        end = time.time() + seconds
        next_ping = 0
        while time.time() < end:
            if time.time() >= next_ping:
                c.sendall(frame(2, 0))
                next_ping = time.time() + 2
            try:
                if not c.recv(256):
                    note("closed by the manager")
                    sys.exit(1)
            except socket.timeout:
                pass

    for line in open(path).read().splitlines():
        words = line.split()
        if not words:
            continue
        if words[0] == "web":
            c.sendall(frame(3, int(words[1]), b"\x00"))
        elif words[0] == "was":
            c.sendall(frame(4, int(words[1]), b"\x00" + " ".join(words[2:]).encode()))
        elif words[0] == "wait":
            end = time.time() + 60
            while not os.path.exists(words[1]) and time.time() < end:
                keep_alive(0.2)
        keep_alive(0.3)
        note("done " + line)
    note("script over")
    keep_alive(120)
    sys.exit(0)


if len(sys.argv) > 3:
    run_script(sys.argv[3])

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
