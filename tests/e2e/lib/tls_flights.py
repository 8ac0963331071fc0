"""A TLS client over a memory BIO, for e2e helpers that send a handshake's flights their own way
(in pieces, forged, not at all) and then make one request. Imported by tls_hello_pieces.py,
tls_last_flight.py and tls_records_together.py."""

import socket
import ssl
import sys
import time


def run(main):
    """Runs a helper's main: any failure ends it with status 1 and the reason on standard error,
    which the test prints beside its own message."""
    try:
        main()
    except Exception as e:
        sys.stderr.write(f"{type(e).__name__}: {e}\n")
        sys.exit(1)


def connect(port, cafile, name, tls13_only=False):
    """(tls object, its incoming BIO, its outgoing BIO, the socket) for a client of 127.0.0.1:port."""
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.check_hostname = False
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3 if tls13_only else ssl.TLSVersion.TLSv1_2
    if tls13_only:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_3
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    return ctx.wrap_bio(inc, out, server_hostname=name), inc, out, socket.create_connection(("127.0.0.1", port), timeout=10)


def send_in_pieces(sock, data):
    """One byte, a few more, the rest, each after a pause long enough for the server to take a
    read event on what has come so far."""
    for piece in (data[:1], data[1:7], data[7:]):
        sock.sendall(piece)
        time.sleep(0.3)


def handshake(c, send_flight):
    """Runs the handshake; send_flight(number, bytes) sends each flight the client has (0 the
    hello, 1 the next) and returns True to go on, False to stop. True when the handshake ended."""
    tls, inc, out, sock = c
    flight = 0
    while True:
        try:
            tls.do_handshake()
            done = True
        except ssl.SSLWantReadError:
            done = False
        pending = out.read()
        if pending:
            if not send_flight(flight, pending):
                return False
            flight += 1
        if done:
            return True
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("the server closed during the handshake")
        inc.write(data)


def get(c, path, host):
    """The body of a 200 reply to GET path; raises on another reply."""
    tls, inc, out, sock = c
    tls.write(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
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
        raise ValueError(f"reply: {head[:80]!r}")
    return body.decode(errors="replace")
