#!/usr/bin/env bash
# Keep-alive connections that go idle and wake up: a connection gives its request buffer back
# while it waits between requests, so these check that no byte is lost on the way. Pipelined
# requests whose second one is split across reads, a request sent a byte at a time after an idle
# spell, more idle connections than the handler keeps spare buffers for, each asking again, and
# a path just under the bound served while one just over it is refused.
TEST_NAME="keep-alive connections idle and wake up without losing bytes"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

# Request lines long enough to reach the path bound.
NODE_EXTRA='LimitRequestLine = 16000,'
# More clients than the handler keeps spare request buffers for.
NODE_MAXUSER=200
# An alias whose real path is long enough that a URI under the URI bound maps past the path bound.
ALIAS_DIR="$T/$(printf 'a%.0s' $(seq 1 150))/"
mkdir -p "$ALIAS_DIR"
NODE_SECTIONS="*ALIAS
deep        URI = \"/deep/\", RealPath = \"$ALIAS_DIR\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
for n in a b c d; do printf 'body of %s\n' "$n" > "$T/docs/$n.txt"; done
head -c 8388608 /dev/zero > "$T/docs/big"
# A file under a directory chain of about 3,800 bytes (the file system's own limit is 4,096).
long=$(python3 -c 'print("/".join(["d" * 200] * 19))')
mkdir -p "$T/docs/$long" && printf 'deep\n' > "$T/docs/$long/f.txt"

out=$(python3 - "$PORT" "$long" "$ALIAS_DIR" <<'PY'
import socket, sys, time

port, long, alias_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
PATH_BOUND = 8260  # room of the mapped file path, with its NUL


def req(path):
    return f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()


def read_replies(s, n):
    """n replies of the connection, each as (status line, body)."""
    buf, got = b"", []
    s.settimeout(5)
    while len(got) < n:
        while b"\r\n\r\n" not in buf:
            part = s.recv(65536)
            if not part:
                return got
            buf += part
        head, buf = buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        length = 0
        for l in lines[1:]:
            k, _, v = l.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        while len(buf) < length:
            part = s.recv(65536)
            if not part:
                return got
            buf += part
        got.append((lines[0].decode(), buf[:length].decode("latin-1")))
        buf = buf[length:]
    return got


def expect(what, got, want):
    if got != want:
        print(f"FAIL {what}: got {got!r}, want {want!r}")


ok = lambda n: ("HTTP/1.1 200 OK", f"body of {n}\n")
s = socket.create_connection(("127.0.0.1", port))
# A whole request and the first half of the next in one write; the rest a moment later.
two = req("/a.txt") + req("/b.txt")
s.sendall(two[:len(req("/a.txt")) + 9])
time.sleep(0.3)
s.sendall(two[len(req("/a.txt")) + 9:])
expect("pipelined request split across reads", read_replies(s, 2), [ok("a"), ok("b")])
# The next request arrives while a large reply is still being written (the client reads nothing
# yet): its bytes wait in the handler until that reply is out.
b = socket.socket()
b.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
b.connect(("127.0.0.1", port))
b.sendall(req("/big"))
time.sleep(0.5)
b.sendall(req("/a.txt"))
time.sleep(0.5)
got = read_replies(b, 2)
expect("a request sent during a large reply", [(g[0], len(g[1])) for g in got[:1]] + got[1:],
       [("HTTP/1.1 200 OK", 8388608), ok("a")])
b.close()
# Idle, then one request a byte at a time.
time.sleep(1.5)
for ch in req("/c.txt"):
    s.sendall(bytes([ch]))
    time.sleep(0.002)
expect("a request a byte at a time after an idle spell", read_replies(s, 1), [ok("c")])
# Idle, then three pipelined at once, the last cut short and finished later.
time.sleep(1.5)
three = req("/a.txt") + req("/b.txt") + req("/d.txt")
s.sendall(three[:-5])
time.sleep(0.3)
s.sendall(three[-5:])
expect("three pipelined after an idle spell", read_replies(s, 3), [ok("a"), ok("b"), ok("d")])

# More idle connections than spare buffers are kept; each asks again after the idle spell.
conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(80)]
for i, c in enumerate(conns):
    c.sendall(req("/" + "abcd"[i % 4] + ".txt"))
for i, c in enumerate(conns):
    expect(f"connection {i}, first request", read_replies(c, 1), [ok("abcd"[i % 4])])
time.sleep(1.5)
for i, c in enumerate(conns):
    c.sendall(req("/" + "abcd"[(i + 1) % 4] + ".txt"))
for i, c in enumerate(conns):
    expect(f"connection {i}, request after the idle spell", read_replies(c, 1), [ok("abcd"[(i + 1) % 4])])
    c.close()

# A long path is served on the same connection.
s.sendall(req("/" + long + "/f.txt"))
expect("a long path", read_replies(s, 1), [("HTTP/1.1 200 OK", "deep\n")])
s.close()
# Paths whose mapped file path ends just under the bound are looked up (404: no such file); from
# the bound on they are refused as too long (414).
statuses = []
edge = PATH_BOUND - len(alias_dir)
for n in range(edge - 4, edge + 4):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req("/deep/" + "e" * n))
    got = read_replies(s, 1)
    statuses.append(got[0][0].split(" ")[1] if got else "none")
    s.close()
first_refused = statuses.index("414") if "414" in statuses else len(statuses)
if (set(statuses[:first_refused]) != {"404"} or set(statuses[first_refused:]) != {"414"}
        or not 2 <= first_refused <= 6):
    print(f"FAIL paths around the bound: {statuses}")
print("done")
PY
)
grep -q '^FAIL' <<< "$out" && fail "$(grep '^FAIL' <<< "$out" | head -5)"
[ "$(tail -1 <<< "$out")" = "done" ] || fail "the client did not finish: $out"
node_halt
