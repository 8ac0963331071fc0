#!/usr/bin/env python3
"""A client that drips a request body, for tests of the body's time bound.

    drip_client.py PORT HEAD SECONDS [INTERVAL]

Sends HEAD (backslash escapes such as \\r\\n are decoded), then one body byte every INTERVAL
seconds (default 2) for up to SECONDS, reading whatever the node sends meanwhile; prints the status
line of the answer (or "(nothing)"), the second the exchange ended in and whether the node closed
the connection, as "STATUS LINE|SECONDS|closed" or "...|open"."""
import socket
import sys
import time

port, limit = int(sys.argv[1]), float(sys.argv[3])
head = sys.argv[2].encode().decode("unicode_escape").encode("latin-1")
interval = float(sys.argv[4]) if len(sys.argv) > 4 else 2.0
s = socket.create_connection(("127.0.0.1", port), timeout=interval)
s.sendall(head)
start, out, closed = time.time(), b"", False
while time.time() - start < limit and not closed:
    try:
        b = s.recv(65536)
        closed = not b
        out += b
        continue
    except socket.timeout:
        pass
    except ConnectionResetError:
        closed = True
        continue
    try:
        s.sendall(b"x")
    except OSError:
        closed = True
first = out.split(b"\r\n", 1)[0].decode("latin-1") if out else "(nothing)"
print("%s|%d|%s" % (first, int(time.time() - start), "closed" if closed else "open"))
