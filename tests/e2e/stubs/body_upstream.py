#!/usr/bin/env python3
"""A back end that records how request bodies arrive, for the streamed-body tests.

body_upstream.py PORT LOGFILE: serves HTTP/1.1 on 127.0.0.1:PORT, one thread per connection,
keeping connections open. For every request it reads the body by its framing (Content-Length or
chunked; the chunked framing is checked as it comes) and writes lines to LOGFILE:
  "<conn> HEAD <request line> te=<chunked|-> cl=<length|->"  when the head is complete
  "<conn> FIRST <path>"                                     when the first body bytes arrived
  "<conn> BODY <path> <decoded length> <sha256 of the body>" when the body is complete
  "<conn> CLOSED"                                           when the peer closed or reset
  "<conn> BAD <reason>"                                     on a framing fault (then it closes)
and answers 200 with the body "<length> <sha256>".
"""
import hashlib
import socket
import sys
import threading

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

    def more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def line(self):
        while b"\n" not in self.buf:
            self.more()
        line, self.buf = self.buf.split(b"\n", 1)
        return line.rstrip(b"\r")

    def take(self, n, sink):
        while n > 0:
            if not self.buf:
                self.more()
            part = self.buf[:n]
            self.buf = self.buf[len(part):]
            n -= len(part)
            sink(part)


def serve(sock, n):
    r = Reader(sock)
    try:
        while True:
            rqline = r.line().decode("latin-1")
            fields = {}
            while True:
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

            def sink(part):
                if part and not first[0]:
                    first[0] = True
                    log(n, "FIRST %s" % path)
                digest.update(part)
                size[0] += len(part)

            if te == "chunked":
                while True:
                    s = r.line()
                    try:
                        k = int(s, 16)
                    except ValueError:
                        log(n, "BAD size line %r" % s)
                        return
                    if k == 0:
                        if r.line() != b"":
                            log(n, "BAD trailer")
                            return
                        break
                    r.take(k, sink)
                    if r.line() != b"":
                        log(n, "BAD chunk end")
                        return
            elif cl != "-":
                r.take(int(cl), sink)
            log(n, "BODY %s %d %s" % (path, size[0], digest.hexdigest()))
            text = ("%d %s" % (size[0], digest.hexdigest())).encode()
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(text) + text)
    except (EOFError, ConnectionError):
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
