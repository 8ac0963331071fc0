#!/usr/bin/env python3
"""Sends a ClientHello made by hand that a TLS server refuses before any key exchange, so that no
cryptography is needed, and prints the server's answer (a fatal alert, or the connection closed).

usage: tls_refused_hello.py PORT KIND SERVERNAME
KIND: old-version (a TLS 1.1 hello with TLS 1.1 suites), no-shared-cipher (a TLS 1.2 hello that
offers only a suite with RSA key exchange, which a server with an EC key cannot use).
Prints "alert LEVEL DESCRIPTION" or "closed"; exits 1 when the answer is neither."""

import os
import socket
import struct
import sys


def server_name_ext(name):
    host = name.encode()
    entry = b"\x00" + struct.pack("!H", len(host)) + host
    body = struct.pack("!H", len(entry)) + entry
    return struct.pack("!HH", 0, len(body)) + body


def hello(version, suites, name):
    exts = server_name_ext(name)
    body = (version + os.urandom(32) + b"\x00" + struct.pack("!H", len(suites)) + suites + b"\x01\x00" +
            struct.pack("!H", len(exts)) + exts)
    return b"\x01" + struct.pack("!I", len(body))[1:] + body


def main():
    port, kind, name = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    if kind == "old-version":
        msg = hello(b"\x03\x02", b"\xc0\x09\xc0\x13\x00\x2f", name)
    elif kind == "no-shared-cipher":
        msg = hello(b"\x03\x03", b"\x00\x9c", name)
    else:
        sys.exit("unknown kind " + kind)
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"\x16\x03\x01" + struct.pack("!H", len(msg)) + msg)
    got = b""
    while len(got) < 7:
        part = s.recv(7 - len(got))
        if not part:
            break
        got += part
    s.close()
    if len(got) == 7 and got[0] == 0x15:
        print("alert", got[5], got[6])
    elif not got:
        print("closed")
    else:
        print("answer", got.hex())
        sys.exit(1)


main()
