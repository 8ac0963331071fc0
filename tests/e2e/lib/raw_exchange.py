#!/usr/bin/env python3
"""Talks raw bytes to a node on loopback, for tests of what the handler does with partial or
early input.

    raw_exchange.py [--timeout S] PORT FIRST [PAUSE SECOND]

Sends FIRST (backslash escapes such as \\r\\n are decoded), waits PAUSE seconds and sends SECOND
when given, then prints everything the node sent until it closed or S seconds (default 8) passed
without a byte, followed by "<closed>" when it closed."""
import socket
import sys
import time


def main(argv):
    timeout = 8.0
    if len(argv) > 1 and argv[0] == "--timeout":
        timeout = float(argv[1])
        argv = argv[2:]
    s = socket.create_connection(("127.0.0.1", int(argv[0])), timeout=timeout)
    s.sendall(argv[1].encode().decode("unicode_escape").encode("latin-1"))
    if len(argv) > 3:
        time.sleep(float(argv[2]))
        s.sendall(argv[3].encode())
    out = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                out += b"<closed>"
                break
            out += b
    except socket.timeout:
        pass
    sys.stdout.write(out.decode("latin-1"))


if __name__ == "__main__":
    main(sys.argv[1:])
