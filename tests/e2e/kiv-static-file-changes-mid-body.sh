#!/usr/bin/env bash
# A static file changed under a reply that waits for its reader, in clear text and over TLS:
# cut short in place, the reply ends by the file's new end (the file's bytes up to there, none
# past it) and the connection closes instead of waiting for bytes that will never come; replaced
# under its name, the reply goes on with the file it began with, whole, even once the handler's
# open-file cache holds the new file for other requests, which get the new file.
TEST_NAME="a static file cut short or replaced in the middle of its reply"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
PY=/usr/bin/python3
for tool in curl openssl ss; do command -v $tool > /dev/null || skip "$tool is not installed"; done

mkdir -p "$T/docs"
source "$OV_SOURCE_DIR/tests/e2e/lib/h2_node.bash"
h2_node_up

cat > "$T/client.py" <<'PY'
import hashlib, os, socket, ssl, sys, time
sys.dont_write_bytecode = True  # nothing written into the source tree
port, tlsport, docs = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
sys.path.insert(0, sys.argv[4])
import loopback
SIZE = 16 << 20
failed = []

def connect(tls):
    return loopback.connect(tlsport if tls else port, tls, rcvbuf=65536, timeout=20)[0]

def head(s, name):
    s.sendall(f"GET /{name} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        part = s.recv(4096)
        if not part:
            return -1, b""
        buf += part
    h, rest = buf.split(b"\r\n\r\n", 1)
    length = [int(l.split(b":")[1]) for l in h.split(b"\r\n") if l.lower().startswith(b"content-length:")]
    return (length[0] if length else -1), rest

def rest_of(s, got, length):
    """The body read on to its length or the connection's end; closed says which ended it."""
    data, closed = bytearray(got), False
    try:
        while len(data) < length:
            part = s.recv(1 << 20)
            if not part:
                closed = True
                break
            data += part
    except socket.timeout:
        return bytes(data), "timeout"
    except (ssl.SSLError, ConnectionError):
        closed = True  # TLS may report the end of a reply cut short as an error
    return bytes(data), closed

# Where files are cut in place: at a page's start and in the middle of one, both past what the
# reader holds when the cut comes, and past what the sockets may have taken by then (the send
# buffer grows to 4 MiB by default; on a loaded machine more than 6 MiB was seen in flight).
# Clear text writes from the file's mapping, where the page of the new end reads zeros past it:
# a write that stopped inside that page sent them. Where a write stops depends on the socket,
# so cuts at many places of a page catch that (two places caught it only now and then); over TLS
# the pieces are read, and two places do.
CUTS = [(12 << 20), (12 << 20) + 1000]
CLEAR_CUTS = CUTS + [(12 << 20) + 1400 + 331 * k for k in range(10)]
CLOSE_BEFORE = 1 << 18
for tls in (False, True):
    way = "TLS" if tls else "clear"
    for cut in CUTS if tls else CLEAR_CUTS:
        name = f"cut-{way}-{cut}.bin"
        path = os.path.join(docs, name)
        old = os.urandom(SIZE)
        open(path, "wb").write(old)
        s = connect(tls)
        length, first = head(s, name)
        if length != SIZE:
            failed.append(f"{way} cut {cut}: Content-Length {length}")
            continue
        time.sleep(0.5)  # the socket fills and the reply waits for the reader
        os.truncate(path, cut)
        body, closed = rest_of(s, first, length)
        if closed is not True:
            failed.append(f"{way} cut {cut}: after {len(body)} bytes the connection {'hung' if closed == 'timeout' else 'stayed open'}")
        # From the file's mapping the kernel drops the piece of a write that met the new end, so
        # the reply may end up to one write's piece short of it; never past it.
        elif len(body) > cut or len(body) < cut - CLOSE_BEFORE:
            failed.append(f"{way} cut {cut}: {len(body)} bytes, the file now has {cut}")
        elif body != old[:len(body)]:
            at = next(i for i in range(len(body)) if body[i] != old[i])
            failed.append(f"{way} cut {cut}: of {len(body)} bytes, those from {at} differ from the file's")
        s.close()

    name = f"replaced-{way}.bin"
    path = os.path.join(docs, name)
    old, new = os.urandom(SIZE), os.urandom(SIZE // 2)
    open(path, "wb").write(old)
    s = connect(tls)
    length, first = head(s, name)
    time.sleep(0.5)
    open(path + ".new", "wb").write(new)
    os.rename(path + ".new", path)
    # Another client's request, once the open-file cache looks at the path again (at most a
    # second after it last did), finds the new file, and the cache holds that one from then on.
    time.sleep(1.2)
    other = connect(tls)
    olen, ofirst = head(other, name)
    obody, _ = rest_of(other, ofirst, olen)
    other.close()
    if obody != new:
        failed.append(f"{way} replaced: another client got {len(obody)} bytes, not the new file of {len(new)}")
    body, closed = rest_of(s, first, length)
    if length != SIZE or len(body) != SIZE or hashlib.sha256(body).digest() != hashlib.sha256(old).digest():
        failed.append(f"{way} replaced: {len(body)} of {length} bytes, {'the old file' if body == old[:len(body)] else 'not the old file'}")
        continue
    length, first = head(s, name)
    body, closed = rest_of(s, first, length)
    if body != new:
        failed.append(f"{way} replaced: the next request got {len(body)} bytes, not the new file of {len(new)}")
    s.close()

for f in failed:
    print("FAIL:", f)
sys.exit(1 if failed else 0)
PY
timeout 200 $PY "$T/client.py" "$PORT" "$TLSPORT" "$T/docs" "$OV_SOURCE_DIR/tests/e2e/lib" > "$T/client.out" 2>&1 ||
  fail "files changed mid-body: $(tr '\n' ';' < "$T/client.out")"

# The handler lives on and serves whole bodies.
head -c 3000000 /dev/urandom > "$T/docs/after.bin"
curl -s -o "$T/after" "http://127.0.0.1:$PORT/after.bin" || fail "GET after the changed files failed"
cmp -s "$T/after" "$T/docs/after.bin" || fail "the body after the changed files differs"
node_halt
