#!/usr/bin/env python3
"""A recording stand-in for the web back end, placed as bin/peltra by the daemon's tests. It is
started by the daemon as "peltra -x" or "peltra -r", connects to path/racd4webmanager or
path/racd4webadmin after PELTRA_DELAY seconds (default 0), and answers each request of the local
byte protocol (4-byte host-order length, then the bytes) with "peltra(<mode>): <request>" and a
NUL. It records "start <args>", each request and "usr2" in $ORVANEDIR/peltra.log, and ends on
SIGUSR2 or when the daemon closes the link.
"""
import os
import signal
import socket
import struct
import sys
import time

root = os.environ["ORVANEDIR"]
# One write call per line on the descriptor itself: the signal handler records too, and a
# buffered file entered again from a handler raises instead of writing.
log_fd = os.open(os.path.join(root, "peltra.log"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)


def record(line):
    os.write(log_fd, (line + "\n").encode(errors="replace"))


mode = sys.argv[1] if len(sys.argv) > 1 else ""
record("start %s pid=%d" % (" ".join(sys.argv[1:]), os.getpid()))


def on_usr2(sig, frame):
    record("usr2 %s" % mode)
    sys.exit(0)


signal.signal(signal.SIGUSR2, on_usr2)
time.sleep(float(os.environ.get("PELTRA_DELAY", "0")))
name = "racd4webmanager" if mode == "-x" else "racd4webadmin"
s = socket.socket(socket.AF_UNIX)
s.connect(os.path.join(root, "path", name))


def exact(n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            # The daemon closes the link and then signals: the signal is waited for a while so
            # that the test sees it whichever comes first.
            record("eof %s" % mode)
            time.sleep(5)
            sys.exit(0)
        b += c
    return b


while True:
    (n,) = struct.unpack("=i", exact(4))
    req = exact(n).rstrip(b"\0")
    record("request %s" % req.decode(errors="replace"))
    out = b"peltra(" + mode.encode() + b"): " + req + b"\0"
    s.sendall(struct.pack("=i", len(out)) + out)
