#!/usr/bin/env python3
"""A websocket client on a plain socket, for timing how and when a relay ends.

ws_raw_client.py PORT PATH MODE: upgrades GET PATH on 127.0.0.1:PORT, then by MODE:
  upstream-close  sends "bye" (the back end drops its side); prints the seconds until this
                  connection ends
  client-close    sends "slow" and at once shuts down its sending side; prints "echo" or
                  "no-echo" (whether the late answer still arrived) and the seconds until the
                  connection ends
  idle            sends "hi", reads the echo, then stays silent; prints the seconds from the echo
                  until the connection ends
  drop            sends "hi", reads the echo, then closes the socket; prints "dropped"
Waits at most 20 s for an end; prints "timeout" then.
"""
import base64
import os
import socket
import struct
import sys
import time

PORT, PATH, MODE = int(sys.argv[1]), sys.argv[2], sys.argv[3]


def frame(text):
    data = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81, 0x80 | len(data)])
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


class Reader:
    def __init__(self, s):
        self.s, self.buf, self.eof = s, b"", False

    def fill(self, deadline):
        self.s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = self.s.recv(65536)
        except socket.timeout:
            return False
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.eof = True
            return False
        self.buf += chunk
        return True

    def message(self, deadline):
        """The payload of the next frame, or None at the end of the connection or the deadline."""
        while True:
            if len(self.buf) >= 2:
                n, at = self.buf[1] & 0x7F, 2
                if n == 126 and len(self.buf) >= 4:
                    n, at = struct.unpack("!H", self.buf[2:4])[0], 4
                elif n == 127 and len(self.buf) >= 10:
                    n, at = struct.unpack("!Q", self.buf[2:10])[0], 10
                if n < 126 or at > 2:
                    if len(self.buf) >= at + n:
                        payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
                        return payload
            if self.eof or time.monotonic() >= deadline or not self.fill(deadline):
                return None

    def until_end(self, deadline):
        while not self.eof and time.monotonic() < deadline:
            self.fill(deadline)
        return self.eof


s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (PATH, PORT, key)).encode())
r = Reader(s)
head_deadline = time.monotonic() + 10
while b"\r\n\r\n" not in r.buf:
    if not r.fill(head_deadline):
        print("no-upgrade")
        sys.exit(1)
head, r.buf = r.buf.split(b"\r\n\r\n", 1)
if not head.startswith(b"HTTP/1.1 101"):
    print("refused", head.split(b"\r\n", 1)[0].decode())
    sys.exit(1)

if MODE == "upstream-close":
    s.sendall(frame("bye"))
    t0 = time.monotonic()
    print("%.1f" % (time.monotonic() - t0) if r.until_end(t0 + 20) else "timeout")
elif MODE == "client-close":
    s.sendall(frame("slow"))
    s.shutdown(socket.SHUT_WR)
    t0 = time.monotonic()
    got = r.message(t0 + 20)
    ended = r.until_end(t0 + 20)
    print("echo" if got == b"slow" else "no-echo", "%.1f" % (time.monotonic() - t0) if ended else "timeout")
elif MODE == "idle":
    s.sendall(frame("hi"))
    if r.message(time.monotonic() + 10) != b"hi":
        print("no-echo")
        sys.exit(1)
    t0 = time.monotonic()
    print("%.1f" % (time.monotonic() - t0) if r.until_end(t0 + 20) else "timeout")
elif MODE == "drop":
    s.sendall(frame("hi"))
    if r.message(time.monotonic() + 10) != b"hi":
        print("no-echo")
        sys.exit(1)
    s.close()
    print("dropped")
