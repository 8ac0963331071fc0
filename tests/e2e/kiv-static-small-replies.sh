#!/usr/bin/env bash
# Small static files written by the event loop straight from the open-file cache (the response
# cache off, so that every reply is made from the file): requests pipelined in one write are
# answered in order, each with its own body, Content-Length, Last-Modified and ETag, HEAD with
# the header alone; replies alternating between two files keep each file's dates apart; a file
# written in place between two requests of one connection gets its new length, bytes, date and
# tag at once.
TEST_NAME="small static replies from the loop are right and in order"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v python3 > /dev/null || fail "python3 is not installed"

NODE_EXTRA='CacheEntry = 0, UseEtag = Y,'
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

head -c 612 /dev/urandom > "$T/docs/a.bin"
head -c 4096 /dev/urandom > "$T/docs/b.bin"
# Dates of their own, in different years, and old enough for a strong tag.
touch -d '2019-03-04 05:06:07 UTC' "$T/docs/a.bin"
touch -d '2021-08-09 10:11:12 UTC' "$T/docs/b.bin"

python3 - "$PORT" "$T/docs" <<'PY' || fail "small static replies: see the message above"
import os, socket, sys, time
from email.utils import formatdate

port, docs = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port), timeout=10)
buf = b""

def reply(head_only=False):
    """One reply from the connection: (status line, header dict, body)."""
    global buf
    while b"\r\n\r\n" not in buf:
        more = s.recv(65536)
        if not more:
            sys.exit("connection closed before a reply head")
        buf += more
    head, buf = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for l in lines[1:]:
        k, v = l.split(":", 1)
        fields[k.strip().lower()] = v.strip()
    n = 0 if head_only else int(fields["content-length"])
    while len(buf) < n:
        more = s.recv(65536)
        if not more:
            sys.exit("connection closed within a body")
        buf += more
    body, buf = buf[:n], buf[n:]
    return lines[0], fields, body

def expect(name, got, head_only=False):
    status, fields, body = got
    path = os.path.join(docs, name)
    st = os.stat(path)
    data = open(path, "rb").read()
    want = {
        "content-length": str(st.st_size),
        "last-modified": formatdate(st.st_mtime, usegmt=True),
        "etag": '"0-%x-%x"' % (st.st_size, int(st.st_mtime)),
    }
    if status != "HTTP/1.1 200 OK":
        sys.exit(f"{name}: status {status!r}")
    for k, v in want.items():
        if fields.get(k) != v:
            sys.exit(f"{name}: {k} {fields.get(k)!r}, expected {v!r}")
    if "date" not in fields:
        sys.exit(f"{name}: no Date")
    if not head_only and body != data:
        sys.exit(f"{name}: body of {len(body)} bytes differs from the file")

def get(name, method="GET"):
    return f"{method} /{name} HTTP/1.1\r\nHost: x\r\n\r\n".encode()

# Pipelined in one write: answered in order, HEAD with no body between the others.
s.sendall(get("a.bin") + get("a.bin", "HEAD") + get("b.bin") + get("a.bin"))
expect("a.bin", reply())
expect("a.bin", reply(True), True)
expect("b.bin", reply())
expect("a.bin", reply())
s.settimeout(0.3)
try:
    extra = s.recv(1)
    if extra:
        sys.exit("bytes after the last pipelined reply (a body after HEAD?)")
except socket.timeout:
    pass
s.settimeout(10)

# One at a time, alternating: each keeps its own Last-Modified and tag.
for name in ["a.bin", "b.bin"] * 5:
    s.sendall(get(name))
    expect(name, reply())

# Written in place (same file, new length and bytes, another date): seen at once.
with open(os.path.join(docs, "a.bin"), "r+b") as f:
    f.write(os.urandom(700))
os.utime(os.path.join(docs, "a.bin"), (1500000000, 1500000000))
s.sendall(get("a.bin"))
expect("a.bin", reply())
# Cut short in place: the shorter file, not the old length.
with open(os.path.join(docs, "a.bin"), "r+b") as f:
    f.truncate(100)
os.utime(os.path.join(docs, "a.bin"), (1400000000, 1400000000))
s.sendall(get("a.bin") + get("b.bin"))
expect("a.bin", reply())
expect("b.bin", reply())
PY

node_halt
