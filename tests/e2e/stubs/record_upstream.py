#!/usr/bin/env python3
"""A back end that keeps the exact bytes of every request it receives, for the reverse-proxy tests
that check what goes upstream byte by byte.

record_upstream.py PORT LOGFILE [NAME]: serves HTTP/1.1 on 127.0.0.1:PORT, one thread per
connection, keeping connections open. Request number N (counted over all connections, from 1) is
written to LOGFILE.N exactly as it arrived, head and body; the file appears whole (written, then
renamed), and its request line is appended to LOGFILE.
The head ends at its first empty line (CR LF or a bare LF); the body is read by its framing
(Content-Length, or chunked with lines ended by LF, CR LF or not). A request whose framing this
reader cannot follow is written as far as it came and the connection is closed.

The answer is chosen by the last segment of the request's path:
  s600      a status line with status 600
  barelf    a 200 whose head ends every line with a bare LF
  anything else: 200 with the body "ok" ("X-Upstream: NAME" with NAME)
"""
import os
import socket
import sys
import threading

PORT = int(sys.argv[1])
LOG = sys.argv[2]
NAME = sys.argv[3] if len(sys.argv) > 3 else None
lock = threading.Lock()
count = [0]

ANSWERS = {
    "s600": b"HTTP/1.1 600 Odd\r\nContent-Length: 2\r\n\r\nok",
    "barelf": b"HTTP/1.1 200 OK\nX-A: 1\nContent-Length: 2\n\nok",
}


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.taken = b""

    def more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def line(self):
        while b"\n" not in self.buf:
            self.more()
        line, self.buf = self.buf.split(b"\n", 1)
        self.taken += line + b"\n"
        return line.rstrip(b"\r")

    def take(self, n):
        while len(self.buf) < n:
            self.more()
        self.taken += self.buf[:n]
        self.buf = self.buf[n:]


def keep(data):
    with lock:
        count[0] += 1
        path = "%s.%d" % (LOG, count[0])
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.rename(path + ".tmp", path)
        with open(LOG, "ab") as f:
            f.write(data.split(b"\n", 1)[0].rstrip(b"\r") + b"\n")


def read_request(r):
    """The request's target, read whole into r.taken; None at a clean end of the connection."""
    try:
        first = r.line()
    except EOFError:
        return None
    length, chunked = 0, False
    while True:
        line = r.line()
        if not line:
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
        if name.strip().lower() == b"transfer-encoding" and value.strip().lower() == b"chunked":
            chunked = True
    if chunked:
        while True:
            size = int(r.line().split(b";")[0].strip() or b"x", 16)
            if size == 0:
                while r.line():
                    pass
                break
            r.take(size)
            r.line()
    else:
        r.take(length)
    parts = first.split(b" ")
    return parts[1].decode("latin-1") if len(parts) > 1 else ""


def serve(sock):
    r = Reader(sock)
    try:
        while True:
            r.taken = b""
            try:
                target = read_request(r)
            except (EOFError, ValueError):
                if r.taken:
                    keep(r.taken)
                return
            if target is None:
                return
            keep(r.taken)
            name = target.split("?")[0].rsplit("/", 1)[-1]
            answer = ANSWERS.get(name)
            if answer is None:
                extra = ("X-Upstream: %s\r\n" % NAME).encode() if NAME else b""
                answer = b"HTTP/1.1 200 OK\r\n" + extra + b"Content-Length: 2\r\n\r\nok"
            sock.sendall(answer)
    except OSError:
        pass
    finally:
        sock.close()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", PORT))
    srv.listen(64)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
