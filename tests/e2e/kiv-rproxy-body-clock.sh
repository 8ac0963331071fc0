#!/usr/bin/env bash
# RequestBodyTimeOut judges the client, not the back end: while a proxied body waits for a back
# end that stops reading it for longer than the bound, the handler stops reading the client and
# its body clock stops too. A fast client's large upload (Content-Length and chunked over HTTP/1,
# and over HTTP/2) to a back end that pauses three times the bound gets the back end's answer,
# with every byte delivered; a client that drips its body to the same route, whose back end is
# not slow, is still cut at the bound.
TEST_NAME="reverse proxy body clock stops while the back end is slow"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v nghttp > /dev/null || fail "nghttp is not installed"

# The bound leaves a loaded machine room to move the body once the back end reads again; the
# body is still far larger than what the sockets and the handler can hold while it pauses.
BOUND=3
PAUSE=9
SIZE=$((24 << 20))

# The back end: /svc/pause-N reads the head and the first 64 KiB of the body, reads nothing for N
# seconds, then reads the rest (by its Content-Length or its chunked framing). It logs
# "<path> <body length>" and answers 200 with the length. Its small receive buffer makes the
# handler's writes to it block soon after it stops reading.
UP=$(free_ports 1) || fail "no free port"
ULOG=$T/upstream.log
: > "$ULOG"
cat > "$T/upstream.py" <<'PY'
import socket, sys, threading, time
port, logf = int(sys.argv[1]), sys.argv[2]

class Reader:
    def __init__(self, s):
        self.s, self.buf = s, b""
    def more(self):
        d = self.s.recv(65536)
        if not d:
            raise EOFError
        self.buf += d
    def line(self):
        while b"\r\n" not in self.buf:
            self.more()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line
    def take(self, n):
        got = 0
        while got < n:
            if not self.buf:
                self.more()
            k = min(n - got, len(self.buf))
            self.buf = self.buf[k:]
            got += k
        return got

def serve(s):
    r = Reader(s)
    try:
        path = r.line().split(b" ")[1].decode()
        fields = {}
        while True:
            h = r.line()
            if not h:
                break
            k, _, v = h.partition(b":")
            fields[k.strip().lower()] = v.strip().lower()
        pause = int(path.split("/pause-", 1)[1].split("-")[0]) if "/pause-" in path else 0
        if pause:
            r.take(65536) if b"content-length" in fields else r.more()
            time.sleep(pause)
        if b"content-length" in fields:
            n = int(fields[b"content-length"])
            if pause:
                n -= 65536
                got = 65536 + r.take(n)
            else:
                got = r.take(n)
        else:
            got = 0
            while True:
                size = int(r.line().split(b";")[0], 16)
                if size == 0:
                    while r.line():
                        pass
                    break
                got += r.take(size)
                if r.line() != b"":
                    raise ValueError("bad chunk end")
        with open(logf, "a") as f:
            f.write("%s %d\n" % (path, got))
        body = str(got).encode()
        s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
    except (EOFError, OSError, ValueError, IndexError):
        pass
    finally:
        s.close()

ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
ls.bind(("127.0.0.1", port))
ls.listen(16)
while True:
    c, _ = ls.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
python3 "$T/upstream.py" "$UP" "$ULOG" &
UPID=$!
wait_until 20 "ss -Hltn 'sport = :$UP' | grep -q ." || fail "the back end did not start"

NODE_EXTRA="RequestBodyTimeOut = $BOUND, TimeOut = 60, CliChkIntval = 1, Http2Flag = Y, Method = \"GET,HEAD,POST,PUT\","
proxy_node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

# upload PATH MODE SIZE: a POST of SIZE bytes sent as fast as the connection takes them (MODE cl:
# with Content-Length, chunked: in 64 KiB chunks), the answer read meanwhile; prints
# "<status line>|<answer body>|<seconds>".
cat > "$T/upload.py" <<'PY'
import socket, sys, threading, time
port, path, mode, size = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
s = socket.create_connection(("127.0.0.1", port), timeout=60)
framing = b"Content-Length: %d" % size if mode == "cl" else b"Transfer-Encoding: chunked"
s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\n%s\r\n\r\n" % (path.encode(), framing))
block = b"z" * 65536

def send():
    try:
        left = size
        while left > 0:
            n = min(left, len(block))
            s.sendall(block[:n] if mode == "cl" else b"%x\r\n%s\r\n" % (n, block[:n]))
            left -= n
        if mode != "cl":
            s.sendall(b"0\r\n\r\n")
    except OSError:
        pass

start = time.time()
threading.Thread(target=send, daemon=True).start()
out = b""
while True:
    try:
        d = s.recv(65536)
    except (socket.timeout, OSError):
        break
    if not d:
        break
    out += d
    head, sep, body = out.partition(b"\r\n\r\n")
    if sep:
        cl = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
        if cl and len(body) >= int(cl[0]):
            break
head, _, body = out.partition(b"\r\n\r\n")
first = head.split(b"\r\n", 1)[0].decode("latin-1") if out else "(nothing)"
print("%s|%s|%d" % (first, body.decode("latin-1") if first.endswith("200 OK") else "-", int(time.time() - start)))
PY

# A fast client's large upload outlives the bound only by the back end's pause: it is answered
# by the back end, which got every byte.
for mode in cl chunked; do
  got=$(timeout 120 python3 "$T/upload.py" "$PORT" "/p/pause-$PAUSE-$mode" "$mode" "$SIZE")
  IFS='|' read -r line body secs <<< "$got"
  [ "${line:0:12}" = "HTTP/1.1 200" ] && [ "$body" = "$SIZE" ] ||
    fail "$mode upload to a back end that pauses ${PAUSE} s (RequestBodyTimeOut $BOUND): want 200 and $SIZE, got '$got'"
  [ "$secs" -ge "$PAUSE" ] || fail "$mode upload: answered after $secs s, the back end's pause did not hold it ($got)"
  grep -qx "/svc/pause-$PAUSE-$mode $SIZE" "$ULOG" || fail "$mode upload as the back end read it: $(cat "$ULOG")"
done

# The same over HTTP/2 (prior knowledge): the stream's pieces wait for the back end, and so does
# its clock.
head -c "$SIZE" /dev/zero > "$T/big"
timeout 120 nghttp -d "$T/big" "http://127.0.0.1:$PORT/p/pause-$PAUSE-h2" > "$T/h2.out" 2> "$T/h2.err" ||
  fail "HTTP/2 upload: nghttp failed: $(tail -5 "$T/h2.err")"
[ "$(cat "$T/h2.out")" = "$SIZE" ] ||
  fail "HTTP/2 upload to a back end that pauses ${PAUSE} s: want $SIZE, got '$(head -c 300 "$T/h2.out")'"
grep -qx "/svc/pause-$PAUSE-h2 $SIZE" "$ULOG" || fail "HTTP/2 upload as the back end read it: $(cat "$ULOG")"

# A client that drips its body, one byte a second, to the same route while the back end takes
# what reaches it: its connection is cut at the bound, never answered by the back end.
got=$(timeout 60 python3 "$OV_SOURCE_DIR/tests/e2e/lib/drip_client.py" "$PORT" \
  'POST /p/drip HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n' 30 1)
IFS='|' read -r line secs state <<< "$got"
[ "$state" = closed ] && [ "${line:0:12}" != "HTTP/1.1 200" ] || fail "dripping client: want the connection cut, got '$got'"
[ "$secs" -le $((BOUND + 4)) ] || fail "dripping client: cut after $secs s, beyond RequestBodyTimeOut $BOUND: '$got'"

kill "$UPID"
wait "$UPID" 2> /dev/null
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
