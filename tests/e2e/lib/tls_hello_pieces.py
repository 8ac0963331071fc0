#!/usr/bin/env python3
"""A TLS client whose ClientHello reaches the server in pieces with pauses between them: the first
byte alone, then a few bytes, then the rest. The server's first read events see a record header
that is not complete, then a hello that is not complete; its handshake must wait for the rest
rather than fail or stall.

usage: tls_hello_pieces.py PORT CAFILE SERVERNAME PATH
Prints the certificate's common name on one line and the reply's body after it; exits 1 on any
failure, with the reason on standard error."""

import socket
import ssl
import sys
import time


def main():
    port, cafile, name, path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.check_hostname = False
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(inc, out, server_hostname=name)
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)

    def pump_in():
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("the server closed during the exchange")
        inc.write(data)

    first = True
    while True:
        try:
            tls.do_handshake()
            done = True
        except ssl.SSLWantReadError:
            done = False
        pending = out.read()
        if first and pending:
            # The hello: one byte, a few more, the rest, each after a pause long enough for the
            # server to take a read event on what has come so far.
            for piece in (pending[:1], pending[1:7], pending[7:]):
                sock.sendall(piece)
                time.sleep(0.3)
            first = False
        elif pending:
            sock.sendall(pending)
        if done:
            break
        pump_in()
    cert = tls.getpeercert()
    cn = next((v for rdn in cert.get("subject", ()) for k, v in rdn if k == "commonName"), "")
    tls.write(f"GET {path} HTTP/1.1\r\nHost: {name}\r\nConnection: close\r\n\r\n".encode())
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
    print(cn)
    sys.stdout.write(body.decode(errors="replace"))


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # the test prints the reason beside its own message
        sys.stderr.write(f"{type(e).__name__}: {e}\n")
        sys.exit(1)
