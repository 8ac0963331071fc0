#!/usr/bin/env python3
"""A back end that keeps the bytes of request bodies as they came, framing included.

raw_body_upstream.py PORT LOGFILE: serves HTTP/1.1 on 127.0.0.1:PORT, one thread per connection,
keeping connections open. For every request it reads the body by its framing (Content-Length or
chunked), writes the body's bytes as they came on the wire (a chunked body with its size lines)
to LOGFILE.raw.<last path segment>, and logs:
  "<conn> HEAD <request line> te=<chunked|-> cl=<length|->"  when the head is complete
  "<conn> FIRST <path>"                                     when the first body bytes arrived
  "<conn> BODY <path> <decoded length>"                      when the body is complete
  "<conn> CLOSED"                                           when the peer closed or reset
  "<conn> BAD <reason>"                                     on a framing fault (then it closes)
It answers 200 with the body "<decoded length> <sha256>", a request whose path has "slow" in it
after 8 seconds. A chunk size line is read up to 64
bytes, a head up to 64 lines: no peer makes it read without end.
"""
import hashlib
import socket
import sys
import threading
import time

PORT = int(sys.argv[1])
LOG = sys.argv[2]
lock = threading.Lock()
conn_no = [0]


def log(n, line):
    with lock:
        with open(LOG, "a") as f:
            f.write("%d %s\n" % (n, line))


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.raw = None  # the body's bytes as read, once the head is done

    def more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def line(self, limit=8192):
        while b"\n" not in self.buf:
            if len(self.buf) > limit:
                raise ValueError("line too long")
            self.more()
        line, self.buf = self.buf.split(b"\n", 1)
        if self.raw is not None:
            self.raw.append(line + b"\n")
        return line.rstrip(b"\r")

    def take(self, n, sink):
        while n > 0:
            if not self.buf:
                self.more()
            part = self.buf[:n]
            self.buf = self.buf[len(part):]
            n -= len(part)
            if self.raw is not None:
                self.raw.append(part)
            sink(part)


def serve(sock, n):
    r = Reader(sock)
    try:
        while True:
            r.raw = None
            rqline = r.line().decode("latin-1")
            fields = {}
            for _ in range(64):
                h = r.line().decode("latin-1")
                if not h:
                    break
                k, _, v = h.partition(":")
                fields.setdefault(k.strip().lower(), []).append(v.strip())
            te = ",".join(fields.get("transfer-encoding", ["-"]))
            cl = ",".join(fields.get("content-length", ["-"]))
            log(n, "HEAD %s te=%s cl=%s" % (rqline, te, cl))
            path = rqline.split(" ")[1] if " " in rqline else "-"
            digest = hashlib.sha256()
            size = [0]
            first = [False]
            r.raw = []

            def sink(part):
                if part and not first[0]:
                    first[0] = True
                    log(n, "FIRST %s" % path)
                digest.update(part)
                size[0] += len(part)

            if te == "chunked":
                while True:
                    s = r.line(64)
                    try:
                        k = int(s, 16)
                    except ValueError:
                        log(n, "BAD size line %r" % s)
                        return
                    if k == 0:
                        if r.line(64) != b"":
                            log(n, "BAD trailer")
                            return
                        break
                    r.take(k, sink)
                    if r.line(64) != b"":
                        log(n, "BAD chunk end")
                        return
            elif cl != "-":
                r.take(int(cl), sink)
            with open("%s.raw.%s" % (LOG, path.rsplit("/", 1)[-1]), "wb") as f:
                f.write(b"".join(r.raw))
            log(n, "BODY %s %d" % (path, size[0]))
            if "slow" in path:
                time.sleep(8)
            text = ("%d %s" % (size[0], digest.hexdigest())).encode()
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(text) + text)
    except (EOFError, ConnectionError, ValueError):
        log(n, "CLOSED")
    finally:
        sock.close()


def main():
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", PORT))
    ls.listen(64)
    while True:
        s, _ = ls.accept()
        conn_no[0] += 1
        threading.Thread(target=serve, args=(s, conn_no[0]), daemon=True).start()


main()
