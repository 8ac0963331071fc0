#!/usr/bin/env python3
"""An HTTP/2 client (prior knowledge) that sends a POST body in two halves on stream 1.

h2_body_client.py PORT PATH SIZE LOG MARK WAIT [reset]
  Sends the head with content-length SIZE (at most 60,000 so it fits the first window) and the
  first half of a repeating pattern, then waits up to WAIT seconds for a line containing MARK in
  LOG and prints "early" when it came before the rest was sent, else "late". With "reset" it
  then resets the stream (RST_STREAM CANCEL), prints "reset" and keeps the connection open for
  30 seconds (or until it is ended), so only the reset can end the upstream exchange; otherwise
  it sends the rest with END_STREAM and prints the response's DATA.
"""
import socket
import struct
import sys
import time

port, path, size, logf, mark, wait = sys.argv[1:7]
reset = len(sys.argv) > 7 and sys.argv[7] == "reset"
size = int(size)
body = bytes((i * 7 + 3) % 251 for i in range(size))


def frame(ftype, flags, sid, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload


def data_frames(data, end):
    # DATA frames within the default maximum frame size of 16,384 bytes.
    parts = [data[i:i + 16384] for i in range(0, len(data), 16384)] or [b""]
    return b"".join(frame(0, 1 if end and i == len(parts) - 1 else 0, 1, p) for i, p in enumerate(parts))


def literal(name, value):
    # Literal header field without indexing, new name, no Huffman coding; short strings only.
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def seen():
    try:
        with open(logf) as f:
            return mark in f.read()
    except OSError:
        return False


block = (literal(b":method", b"POST") + literal(b":scheme", b"http") + literal(b":path", path.encode())
         + literal(b":authority", b"x") + literal(b"content-length", str(size).encode()))
s = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
half = size // 2
s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"") + frame(1, 4, 1, block)
          + data_frames(body[:half], False))
deadline = time.time() + float(wait)
while not seen() and time.time() < deadline:
    time.sleep(0.05)
print("early" if seen() else "late", flush=True)
if reset:
    s.sendall(frame(3, 0, 1, struct.pack(">I", 8)))
    print("reset", flush=True)
    time.sleep(30)
    s.close()
    sys.exit(0)
s.sendall(data_frames(body[half:], True))
buf = b""
data = b""
done = False
while not done:
    part = s.recv(65536)
    if not part:
        break
    buf += part
    while len(buf) >= 9:
        n = struct.unpack(">I", b"\x00" + buf[:3])[0]
        if len(buf) < 9 + n:
            break
        ftype, flags, sid = buf[3], buf[4], struct.unpack(">I", buf[5:9])[0] & 0x7fffffff
        payload = buf[9:9 + n]
        buf = buf[9 + n:]
        if ftype == 4 and not flags & 1:
            s.sendall(frame(4, 1, 0, b""))
        if ftype == 0 and sid == 1:
            data += payload
            if flags & 1:
                done = True
        if ftype in (3, 7):
            done = True
print(data.decode("latin-1") if data else "no response")
