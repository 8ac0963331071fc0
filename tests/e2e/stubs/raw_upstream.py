#!/usr/bin/env python3
"""A back end that answers with bytes it is given, for the reverse proxy's framing tests.

raw_upstream.py PORT DIR LOGFILE: serves 127.0.0.1:PORT and keeps connections open. For a request
whose path ends in NAME it sends the bytes of DIR/NAME as they are; the request's head is written
to LOGFILE as one line "<connection number> <request line> | <field names, comma-separated>",
and "<connection number> CLOSED" when the peer closes or resets a connection.
Special names:
  drop      closes the connection without answering
  reset     resets the connection without answering
  silent    never answers
  firstonly answers "ok" as the first request of its connection; later on a connection it closes
            without answering, as a back end that had timed the idle connection out
A file DIR/NAME.close makes the back end close the connection after the answer. A file whose
name holds "+" is sent in pieces: the bytes are cut at every "<pause>" and sent one second apart.
Within a piece, "<write>" cuts it into writes made back to back: the socket keeps Nagle's rule,
so a short write waits until the peer has acknowledged the one before it.
"""
import os
import socket
import struct
import sys
import threading
import time

PORT = int(sys.argv[1])
DIR = sys.argv[2]
LOG = sys.argv[3]
lock = threading.Lock()
conn_no = [0]


def log(line):
    with lock:
        with open(LOG, "a") as f:
            f.write(line + "\n")


def read_head(conn, buf):
    while b"\r\n\r\n" not in buf:
        b = conn.recv(65536)
        if not b:
            return None, b""
        buf += b
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def body_length(lines):
    for l in lines[1:]:
        k, _, v = l.partition(":")
        if k.strip().lower() == "content-length":
            return int(v.strip())
    return 0


def serve(conn, n):
    buf = b""
    served = 0
    while True:
        head, buf = read_head(conn, buf)
        if head is None:
            log("%d CLOSED" % n)
            return
        lines = head.split("\r\n")
        want = body_length(lines)
        while len(buf) < want:
            b = conn.recv(65536)
            if not b:
                log("%d CLOSED" % n)
                return
            buf += b
        buf = buf[want:]
        names = ",".join(l.partition(":")[0] for l in lines[1:])
        log("%d %s | %s" % (n, lines[0], names))
        name = lines[0].split(" ")[1].split("?")[0].rsplit("/", 1)[-1]
        served += 1
        if name == "drop" or (name == "firstonly" and served > 1):
            return
        if name == "firstonly":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            continue
        if name == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        if name == "silent":
            time.sleep(3600)
            return
        path = os.path.join(DIR, name)
        with open(path, "rb") as f:
            data = f.read()
        pieces = data.split(b"<pause>")
        for k, piece in enumerate(pieces):
            if k:
                time.sleep(1)
            for part in piece.split(b"<write>"):
                conn.sendall(part)
        if os.path.exists(path + ".close"):
            return


def handle(conn, n):
    try:
        serve(conn, n)
    except OSError:
        log("%d CLOSED" % n)
    finally:
        conn.close()


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", PORT))
    s.listen(64)
    while True:
        conn, _ = s.accept()
        with lock:
            conn_no[0] += 1
            n = conn_no[0]
        threading.Thread(target=handle, args=(conn, n), daemon=True).start()


if __name__ == "__main__":
    main()
