#!/usr/bin/env python3
"""A TLS 1.3 client that does something odd with its last flight (its Finished), the handshake
step a server may take on its event loop:
  pieces  sends it one byte, a few bytes, then the rest, with pauses; then GETs PATH and prints
          the reply's body
  forged  sends a record of garbage in its place; prints "closed" once the server has closed the
          connection (its alert, if any, is read and dropped)
  stall   sends nothing after the server's flight; prints the whole seconds until the server
          closed the connection
usage: tls_last_flight.py PORT CAFILE MODE [PATH]
Exits 1 on any failure, with the reason on standard error."""

import socket
import ssl
import sys
import time


def until_closed(sock, limit):
    """Seconds until the peer closed (EOF or reset), reading and dropping what it sends."""
    start = time.time()
    sock.settimeout(limit)
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        raise TimeoutError(f"the server kept the connection open for {limit} s")
    return time.time() - start


def main():
    port, cafile, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    path = sys.argv[4] if len(sys.argv) > 4 else "/"
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.check_hostname = False
    ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(inc, out, server_hostname="localhost")
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sent_hello = False
    while True:
        try:
            tls.do_handshake()
            done = True
        except ssl.SSLWantReadError:
            done = False
        pending = out.read()
        if pending and not sent_hello:
            sock.sendall(pending)
            sent_hello = True
        elif pending:
            # The client's last flight: the server's flight has been read.
            if mode == "stall":
                print(int(until_closed(sock, 60)))
                return
            if mode == "forged":
                sock.sendall(bytes([0x17, 0x03, 0x03, 0x00, 0x20]) + bytes(range(32)))
                until_closed(sock, 20)
                print("closed")
                return
            for piece in (pending[:1], pending[1:7], pending[7:]):
                sock.sendall(piece)
                time.sleep(0.3)
        if done:
            break
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("the server closed during the handshake")
        inc.write(data)
    tls.write(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
    sock.sendall(out.read())
    reply = b""
    while True:
        try:
            chunk = tls.read(65536)
            if not chunk:
                break
            reply += chunk
            continue
        except ssl.SSLWantReadError:
            pass
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            break
        data = sock.recv(65536)
        if not data:
            break
        inc.write(data)
    head, _, body = reply.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        sys.stderr.write(f"reply: {head[:80]!r}\n")
        sys.exit(1)
    sys.stdout.write(body.decode(errors="replace"))


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # the test prints the reason beside its own message
        sys.stderr.write(f"{type(e).__name__}: {e}\n")
        sys.exit(1)
