#!/usr/bin/env python3
"""A TLS client that writes several HTTP/1.1 requests, each in a TLS record of its own, and hands
all the records to the socket in one write, so that they reach the server together. The replies
are read with a deadline, so that a request the server never reads ends as a failure, not a
hang.

usage: tls_records_together.py PORT CAFILE PATH...
Prints, for each reply in order, its status code and body length on one line; exits 1 on any
failure (a reply missing after 15 s included), with the reason on standard error."""

import ssl
import sys
import time

import tls_flights


def replies(c, count, deadline):
    """(status, body length) of the first count replies, in order."""
    tls, inc, out, sock = c
    buf, got = b"", []
    while len(got) < count:
        head_end = buf.find(b"\r\n\r\n")
        if head_end >= 0:
            head = buf[:head_end].decode("latin-1")
            status = int(head.split(" ", 2)[1])
            length = next((int(line.split(":", 1)[1]) for line in head.split("\r\n")[1:]
                           if line.lower().startswith("content-length:")), 0)
            if len(buf) >= head_end + 4 + length:
                got.append((status, length))
                buf = buf[head_end + 4 + length:]
                continue
        try:
            buf += tls.read(1 << 20)
            continue
        except ssl.SSLWantReadError:
            pass
        left = deadline - time.time()
        if left <= 0:
            raise TimeoutError(f"{len(got)} of {count} replies after 15 s")
        sock.settimeout(left)
        data = sock.recv(1 << 20)
        if not data:
            raise ConnectionError(f"the server closed after {len(got)} of {count} replies")
        inc.write(data)
    return got


def main():
    port, cafile, paths = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    c = tls_flights.connect(port, cafile, "node.test")
    tls_flights.handshake(c, lambda number, data: c[3].sendall(data) or True)
    tls, inc, out, sock = c
    records = b""
    for path in paths:
        tls.write(f"GET {path} HTTP/1.1\r\nHost: node.test\r\n\r\n".encode())
        records += out.read()  # one record per write
    sock.sendall(records)
    for status, length in replies(c, len(paths), time.time() + 15):
        print(status, length)


if __name__ == "__main__":
    tls_flights.run(main)
