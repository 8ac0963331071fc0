#!/usr/bin/env python3
# The remote daemon's side of the console's local protocol on <dir>/path/racd: listens, takes
# the console's connection, sends each request of a script (4-byte host-order length, then the
# bytes) and writes every reply it gets, one JSON line per reply, to OUT.
# Usage: racd_local_double.py DIR OUT REQUEST... ; a request "@BIG" is 5,000 bytes of "x".
import json, os, socket, struct, sys

d, out, reqs = sys.argv[1], sys.argv[2], sys.argv[3:]
path = os.path.join(d, "path", "racd")
try:
    os.unlink(path)
except FileNotFoundError:
    pass
ls = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
ls.bind(path)
ls.listen(1)
ls.settimeout(30)
open(out + ".ready", "w").close()
c, _ = ls.accept()
c.settimeout(30)


def readn(n):
    b = b""
    while len(b) < n:
        p = c.recv(n - len(b))
        if not p:
            return None
        b += p
    return b


with open(out, "w") as f:
    for r in reqs:
        data = b"x" * 5000 if r == "@BIG" else r.encode()
        c.sendall(struct.pack("=i", len(data)) + data)
        head = readn(4)
        if head is None:
            f.write(json.dumps({"closed": True}) + "\n")
            break
        (n,) = struct.unpack("=i", head)
        body = readn(n)
        f.write(json.dumps({"len": n, "text": body.decode(errors="replace")}) + "\n")
        f.flush()
    # Nothing more may come: exactly one reply per request.
    c.settimeout(1)
    try:
        extra = c.recv(4096)
    except socket.timeout:
        extra = b""
    f.write(json.dumps({"extra": extra.decode(errors="replace")}) + "\n")
