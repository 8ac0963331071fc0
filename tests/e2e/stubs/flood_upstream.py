#!/usr/bin/env python3
"""A back end that writes as fast as the kernel takes it, for the relay back-pressure tests.

flood_upstream.py PORT LOG [RAW]: on 127.0.0.1:PORT, one thread per connection. A connection whose first
bytes are an HTTP request is answered by the last segment of its path:
  ws-flood    101, then up to FLOOD bytes as fast as they are accepted
  ws-echo     101, then every byte read comes back as it is
  ws-closing  101, then SMALL bytes of the pattern, then the connection is closed
  ws-deaf     101, then 4 * SMALL bytes of the pattern (more than the kernel buffers between it
              and the client hold); reads nothing and keeps the connection open
  body-flood  200 with a Content-Length of FLOOD, the body as fast as it is accepted
Any other connection (a TCP gateway's, a CONNECT tunnel's) is flooded without a head, its mode
named RAW ("raw" when not given). While it writes, a
connection keeps "LOG.<mode>" holding the bytes the kernel accepted so far, then "closed" once a
write failed (the peer went away) or "done" once everything was written. Pattern byte i is
(i * 7 + 3) % 251, counted from the first byte after the head.
"""
import base64
import hashlib
import socket
import sys
import threading
import time

FLOOD = 800 << 20
SMALL = 4 << 20
PATTERN = bytes((i * 7 + 3) % 251 for i in range(251 * 256))
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def record(log, mode, text):
    with open("%s.%s" % (log, mode), "w") as f:
        f.write(text + "\n")


def head_of(s):
    buf = b""
    s.settimeout(0.3)
    try:
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(4096)
            if not chunk:
                return None, b""
            buf += chunk
            if not buf.startswith(b"GET ") and len(buf) >= 4:
                break
    except socket.timeout:
        pass
    s.settimeout(None)
    if b"\r\n\r\n" not in buf:
        return None, buf
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def upgrade(s, head):
    key = ""
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-key":
            key = value.strip()
    accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
    s.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())


def flood(s, log, mode, total, deaf=False):
    sent = [0]
    over = threading.Event()

    # A send blocks while the peer takes nothing: the count is written beside it.
    def report():
        while not over.wait(0.1):
            record(log, mode, str(sent[0]))

    # What the peer sends meanwhile is read and dropped, so that its writes never stall.
    def discard():
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass

    reporter = threading.Thread(target=report, daemon=True)
    reporter.start()
    if not deaf:
        threading.Thread(target=discard, daemon=True).start()
    end = "done"
    try:
        while sent[0] < total:
            at = sent[0] % 251
            sent[0] += s.send(PATTERN[at:at + min(len(PATTERN) - 251, total - sent[0])])
    except OSError:
        end = "closed"
    over.set()
    reporter.join()
    record(log, mode, "%d\n%s" % (sent[0], end))
    return end == "done"


def serve(s, log, raw):
    with s:
        head, rest = head_of(s)
        if head is None:
            flood(s, log, raw, FLOOD)
            return
        path = head.split(" ")[1] if " " in head else ""
        mode = path.rstrip("/").rsplit("/", 1)[-1]
        if mode == "ws-flood":
            upgrade(s, head)
            flood(s, log, mode, FLOOD)
        elif mode == "ws-closing":
            upgrade(s, head)
            flood(s, log, mode, SMALL)
            # The reader thread blocked on the socket would hold off the close's FIN.
            s.shutdown(socket.SHUT_RDWR)
        elif mode == "ws-deaf":
            upgrade(s, head)
            flood(s, log, mode, 4 * SMALL, deaf=True)
            time.sleep(60)
        elif mode == "body-flood":
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % FLOOD)
            flood(s, log, mode, FLOOD)
        elif mode == "ws-echo":
            upgrade(s, head)
            got = rest
            try:
                while True:
                    if got:
                        s.sendall(got)
                    got = s.recv(65536)
                    if not got:
                        break
            except OSError:
                pass
            record(log, mode, "closed")
        else:
            s.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


def main():
    port, log = int(sys.argv[1]), sys.argv[2]
    raw = sys.argv[3] if len(sys.argv) > 3 else "raw"
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    while True:
        s, _ = listener.accept()
        threading.Thread(target=serve, args=(s, log, raw), daemon=True).start()


main()
