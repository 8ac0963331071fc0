#!/usr/bin/env python3
"""gzip_stalled_get.py PORT PATH OUT: a GET offering gzip from a client that takes the first 4 KB
of the reply, stalls for three seconds with a small receive buffer, then reads to the end. The
reply must be gzip-coded and chunked; its decoded body goes to OUT. Exit status 1 with the
reason on standard error otherwise."""
import socket
import sys
import time
import zlib

port, path, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.settimeout(30)
s.connect(("127.0.0.1", port))
s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n" % path.encode())
data = bytearray(s.recv(4096))
time.sleep(3)
while True:
    b = s.recv(65536)
    if not b:
        break
    data += b
head, _, body = bytes(data).partition(b"\r\n\r\n")
lower = head.lower()
if b"content-encoding: gzip" not in lower or b"transfer-encoding: chunked" not in lower:
    sys.exit("not gzip-coded and chunked: %r" % head)
gz, rest = bytearray(), body
while True:
    line, _, rest = rest.partition(b"\r\n")
    n = int(line, 16)
    if n == 0:
        break
    gz += rest[:n]
    if rest[n:n + 2] != b"\r\n":
        sys.exit("chunk of %d bytes not followed by CR LF" % n)
    rest = rest[n + 2:]
with open(out, "wb") as f:
    f.write(zlib.decompress(bytes(gz), 16 + zlib.MAX_WBITS))
