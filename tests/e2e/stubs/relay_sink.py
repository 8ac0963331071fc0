#!/usr/bin/env python3
"""A client of the relay back-pressure tests that stops reading.

relay_sink.py PORT KIND TARGET GO: connects to 127.0.0.1:PORT and sends by KIND
  ws     a websocket upgrade of GET TARGET
  ws+1   the same upgrade with a masked text frame "first" in the same write
  chat   the upgrade, then a small masked frame every millisecond until GO exists (a client
         that talks but does not listen)
  push   the upgrade, then masked binary frames of 60000 bytes as fast as the socket takes them,
         until GO exists
  get    a plain GET TARGET
  connect  CONNECT TARGET (host:port)
  h2     an HTTP/2 GET TARGET (prior knowledge); nothing is read, so no window is given back
  raw    nothing (a TCP gateway)
then reads the response head (all but raw) and prints "ready". From then on it reads nothing
until the file GO exists (at most 300 s), and then by the file's first word:
  close  closes the connection; prints "closed"
  drain  reads until the end of the connection, or until nothing came for 3 s; prints the bytes
         that came after the head, "pattern" or "garbled" (byte i of the flood back end is
         (i * 7 + 3) % 251), and "end" or "open"
  first  reads until the frame sent with the upgrade came back; prints "first" or "missing"
The receive buffer is kept small, so that the kernel absorbs little of what is not read.
"""
import base64
import os
import socket
import sys
import threading
import time

PORT, KIND, TARGET, GO = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
PATTERN = bytes((i * 7 + 3) % 251 for i in range((1 << 20) + 251))
FIRST = bytes([0x81, 0x85, 1, 2, 3, 4]) + bytes(b ^ k for b, k in zip(b"first", [1, 2, 3, 4, 1]))
BIG = bytes([0x82, 0xFE]) + (60000).to_bytes(2, "big") + bytes(4) + bytes(60000)


def h2_get():
    """The socket once the response's HEADERS came, or None."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
    import h2.events
    import h2_client

    sock, conn = h2_client.connect(PORT, rcvbuf=65536)
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, h2_client.GET(TARGET), end_stream=True)
    sock.sendall(conn.data_to_send())
    end = time.monotonic() + 10
    while time.monotonic() < end:
        data = sock.recv(65536)
        if not data:
            return None
        events = conn.receive_data(data)
        sock.sendall(conn.data_to_send())
        if any(isinstance(e, h2.events.ResponseReceived) for e in events):
            return sock
    return None


if KIND == "h2":
    s = h2_get()
    if s is None:
        print("no-head")
        sys.exit(1)
    print("ready", flush=True)
else:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.connect(("127.0.0.1", PORT))
s.settimeout(20)
if KIND in ("ws", "ws+1", "chat", "push"):
    key = base64.b64encode(os.urandom(16)).decode()
    req = ("GET %s HTTP/1.1\r\nHost: relay.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (TARGET, key)).encode()
    s.sendall(req + (FIRST if KIND == "ws+1" else b""))
elif KIND == "get":
    s.sendall(("GET %s HTTP/1.1\r\nHost: relay.test\r\n\r\n" % TARGET).encode())
elif KIND == "connect":
    s.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (TARGET, TARGET)).encode())
if KIND not in ("raw", "h2"):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(1)
        if not chunk:
            print("no-head")
            sys.exit(1)
        buf += chunk
    status = buf.split(b"\r\n", 1)[0]
    if b" 101 " not in status and b" 200 " not in status:
        print("status %s" % status.decode(errors="replace"))
        sys.exit(1)
if KIND != "h2":
    print("ready", flush=True)

def chatter(frame, pause):
    # Sends only while the socket takes it at once: a relay that stopped reading this client is
    # not written to any further.
    s.setblocking(False)
    at = 0
    while not os.path.exists(GO):
        try:
            at = (at + s.send(frame[at:])) % len(frame)
            if pause:
                time.sleep(pause)
        except BlockingIOError:
            time.sleep(0.001)
        except OSError:
            return


if KIND in ("chat", "push"):
    threading.Thread(target=chatter, args=(FIRST, 0.001) if KIND == "chat" else (BIG, 0), daemon=True).start()
end = time.monotonic() + 300
while not os.path.exists(GO) and time.monotonic() < end:
    time.sleep(0.1)
with open(GO) as f:
    what = f.read().split()[0]
s.setblocking(True)
s.settimeout(20)
if what == "close":
    s.close()
    print("closed")
elif what == "drain":
    total, ok, how = 0, True, "end"
    s.settimeout(3)
    while True:
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            how = "open"
            break
        except ConnectionResetError:
            break
        if not chunk:
            break
        at = total % 251
        ok = ok and chunk == PATTERN[at:at + len(chunk)]
        total += len(chunk)
    print(total, "pattern" if ok else "garbled", how)
elif what == "first":
    got = b""
    end = time.monotonic() + 10
    while FIRST not in got and time.monotonic() < end:
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            break
        got += chunk
    print("first" if FIRST in got else "missing %r" % got[:40])
