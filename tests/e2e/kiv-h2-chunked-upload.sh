#!/usr/bin/env bash
# HTTP/2 request bodies without a content-length stream through the reverse proxy, over h2c and
# over TLS: the first DATA reaches the back end while the client still holds the rest, the body
# goes upstream chunked in the canonical framing (lower-case hex sizes without leading zeros,
# CR LF, no extensions, no trailer fields) and byte for byte, and the client gets the back end's
# reply; a body longer than the stream window is paced by WINDOW_UPDATE; a second such stream
# streams the same way while the first one's body still comes (from a record of its own), and a
# reset, a body past the limit or one that stops coming there ends that stream alone; so does a
# body with a content-length there, sent slowly in pieces (the back end has its first bytes
# before the client sent its last), and one that disagrees with its length is reset
# PROTOCOL_ERROR with nothing past its length upstream. A body past
# LimitRequestBody gets 413, one that stops coming 408 after RequestBodyTimeOut, and the back end
# never gets a complete request; a stream reset in mid-body closes its upstream connection; after
# each, another stream of the same connection is answered.
TEST_NAME="HTTP/2 bodies without a length streamed upstream chunked"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/h2_node.bash"
PY=/usr/bin/python3
$PY -c 'import h2' 2> /dev/null || fail "python3-h2 is not installed"
upstream_start raw_body_upstream.py

H2_NODE_EXTRA='Method = "GET,HEAD,POST", LimitRequestBody = 150000, RequestBodyTimeOut = 5, CliChkIntval = 1,'
H2_SECTIONS="*REVERSE_PROXY
up          PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\""
mkdir -p "$T/docs"
echo "static page" > "$T/docs/s.txt"
h2_node_up

cat > "$T/client.py" <<'PY'
import hashlib, sys, time
sys.dont_write_bytecode = True  # nothing written into the source tree
port, lib, ulog, mode, name = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
tls = sys.argv[6] == "tls"
sys.path.insert(0, lib)
import h2.events
from h2_client import GET, body, connect, ended, pump

def fail(msg):
    print("FAIL", msg)
    sys.exit(1)

def seen(mark, limit=10.0):
    """Whether a line of the upstream's log ends with mark (one path is no other's prefix)."""
    end = time.time() + limit
    while time.time() < end:
        with open(ulog) as f:
            if (mark + "\n") in f.read():
                return True
        time.sleep(0.05)
    return False

def POST(path):
    return [(":method", "POST"), (":scheme", "https" if tls else "http"), (":path", path), (":authority", "127.0.0.1")]

def send_all(s, c, sid, data, end):
    """data on stream sid as the windows allow, waiting for WINDOW_UPDATE between."""
    while data:
        room = min(c.local_flow_control_window(sid), c.max_outbound_frame_size)
        if room <= 0:
            got = pump(s, c, lambda ev: any(isinstance(e, (h2.events.WindowUpdated, h2.events.StreamReset))
                                            for e in ev), limit=10)
            if any(isinstance(e, h2.events.StreamReset) for e in got):
                return got
            if not any(isinstance(e, h2.events.WindowUpdated) for e in got):
                fail("no WINDOW_UPDATE for a stream whose body the back end takes")
            continue
        c.send_data(sid, data[:room])
        data = data[room:]
        s.sendall(c.data_to_send())
    if end:
        c.end_stream(sid)
        s.sendall(c.data_to_send())
    return []

def status(events, sid):
    for e in events:
        if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid:
            return dict(e.headers).get(":status")
    return None

s, c = connect(port, tls=tls)
if mode == "stream":
    # A first DATA, the wait until the back end has seen it, then the rest (past the stream's
    # first window) with END_STREAM.
    first = bytes((i * 7 + 3) % 251 for i in range(3000))
    rest = bytes((i * 11 + 5) % 253 for i in range(97000))
    c.send_headers(1, POST("/p/" + name))
    c.send_data(1, first)
    s.sendall(c.data_to_send())
    print("early" if seen("FIRST /svc/" + name) else "late", flush=True)
    send_all(s, c, 1, rest, True)
    got = pump(s, c, ended(1), limit=20, ack=True)
    if status(got, 1) != "200":
        fail("status %r: %r" % (status(got, 1), got))
    want = "%d %s" % (len(first + rest), hashlib.sha256(first + rest).hexdigest())
    print("reply ok" if body(got, 1).decode() == want else "reply %r, want %r" % (body(got, 1), want))
elif mode == "side":
    # Stream 1's body stays open, holding the connection's own record; stream 3's body then goes
    # from a record of its own, as it comes, past its first window, while stream 1 waits.
    c.send_headers(1, POST("/p/held-" + name))
    c.send_data(1, b"h" * 1000)
    s.sendall(c.data_to_send())
    if not seen("FIRST /svc/held-" + name):
        fail("the first stream's body did not start upstream")
    first = bytes((i * 5 + 1) % 241 for i in range(3000))
    rest = bytes((i * 13 + 7) % 239 for i in range(97000))
    c.send_headers(3, POST("/p/" + name))
    c.send_data(3, first)
    s.sendall(c.data_to_send())
    print("early" if seen("FIRST /svc/" + name) else "late", flush=True)
    send_all(s, c, 3, rest, True)
    got = pump(s, c, ended(3), limit=20, ack=True)
    want = "%d %s" % (len(first + rest), hashlib.sha256(first + rest).hexdigest())
    print("side", status(got, 3), "ok" if body(got, 3).decode() == want else "%r" % body(got, 3))
    c.send_data(1, b"h" * 1000, end_stream=True)
    s.sendall(c.data_to_send())
    got += pump(s, c, ended(1), limit=20, ack=True)
    want = "2000 %s" % hashlib.sha256(b"h" * 2000).hexdigest()
    print("held", status(got, 1), "ok" if body(got, 1).decode() == want else "%r" % body(got, 1))
elif mode == "side-length":
    # Stream 1's body stays open, holding the connection's own record; stream 3, with a
    # content-length, then sends its body slowly in pieces: the back end sees its first bytes
    # before the client has sent the last, and the body goes upstream whole and unchanged.
    c.send_headers(1, POST("/p/held-" + name))
    c.send_data(1, b"h" * 1000)
    s.sendall(c.data_to_send())
    if not seen("FIRST /svc/held-" + name):
        fail("the first stream's body did not start upstream")
    whole = bytes((i * 3 + 11) % 233 for i in range(100000))
    c.send_headers(3, POST("/p/" + name) + [("content-length", str(len(whole)))])
    c.send_data(3, whole[:2000])
    s.sendall(c.data_to_send())
    print("early" if seen("FIRST /svc/" + name) else "late", flush=True)
    for at in range(2000, 8000, 2000):
        time.sleep(0.05)
        send_all(s, c, 3, whole[at:at + 2000], False)
    send_all(s, c, 3, whole[8000:], True)
    got = pump(s, c, ended(3), limit=20, ack=True)
    want = "%d %s" % (len(whole), hashlib.sha256(whole).hexdigest())
    print("side", status(got, 3), "ok" if body(got, 3).decode() == want else "%r" % body(got, 3))
    c.send_data(1, b"h" * 1000, end_stream=True)
    s.sendall(c.data_to_send())
    got += pump(s, c, ended(1), limit=20, ack=True)
    print("held", status(got, 1))
elif mode == "side-length-bad":
    # The same, stream 3's body shorter than its content-length (END_STREAM after 3000 of 5000
    # bytes), then stream 5's longer (its second DATA passes the length and carries a request of
    # its own): each is reset PROTOCOL_ERROR, nothing past its length goes upstream, the stream
    # beside is answered.
    c.send_headers(1, POST("/p/held-" + name))
    c.send_data(1, b"h" * 1000)
    s.sendall(c.data_to_send())
    if not seen("FIRST /svc/held-" + name):
        fail("the first stream's body did not start upstream")
    c.send_headers(3, POST("/p/" + name) + [("content-length", "5000")])
    c.send_data(3, b"s" * 2000)
    s.sendall(c.data_to_send())
    if not seen("FIRST /svc/" + name):
        fail("the short body did not start upstream")
    c.send_data(3, b"s" * 1000, end_stream=True)
    s.sendall(c.data_to_send())
    resets = {}
    got = pump(s, c, lambda ev: any(isinstance(e, h2.events.StreamReset) and e.stream_id == 3 for e in ev), limit=10)
    smuggled = b"GET /svc/smuggled-" + name.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    c.send_headers(5, POST("/p/" + name + "-over") + [("content-length", "2000")])
    c.send_data(5, b"o" * 1500)
    s.sendall(c.data_to_send())
    if not seen("FIRST /svc/" + name + "-over"):
        fail("the long body did not start upstream")
    # 500 bytes reach the length, the rest passes it: one frame, written by hand (h2 refuses).
    extra = b"o" * 500 + smuggled
    s.sendall(len(extra).to_bytes(3, "big") + bytes([0, 1]) + (5).to_bytes(4, "big") + extra)
    got += pump(s, c, lambda ev: any(isinstance(e, h2.events.StreamReset) and e.stream_id == 5 for e in ev), limit=10)
    # Stream 7 reaches its length without ending, and its next DATA passes it: the back end must
    # not have taken (and answered) the body whole meanwhile.
    c.send_headers(7, POST("/p/" + name + "-exact") + [("content-length", "2000")])
    c.send_data(7, b"e" * 1000)
    s.sendall(c.data_to_send())
    if not seen("FIRST /svc/" + name + "-exact"):
        fail("the exact body did not start upstream")
    c.send_data(7, b"e" * 1000)
    s.sendall(c.data_to_send())
    time.sleep(0.5)
    s.sendall(len(smuggled).to_bytes(3, "big") + bytes([0, 1]) + (7).to_bytes(4, "big") + smuggled)
    got += pump(s, c, lambda ev: any(isinstance(e, h2.events.StreamReset) and e.stream_id == 7 for e in ev), limit=10)
    for e in got:
        if isinstance(e, h2.events.StreamReset):
            resets[e.stream_id] = int(e.error_code)
    print("resets", resets.get(3), resets.get(5), resets.get(7))
    c.send_data(1, b"h" * 1000, end_stream=True)
    s.sendall(c.data_to_send())
    got = pump(s, c, ended(1), limit=20, ack=True)
    print("held", status(got, 1))
elif mode == "side-reset":
    # The same, stream 3 reset in mid-body: its record ends, stream 1 and a GET are answered.
    c.send_headers(1, POST("/p/held-" + name))
    c.send_data(1, b"h" * 1000)
    s.sendall(c.data_to_send())
    if not seen("FIRST /svc/held-" + name):
        fail("the first stream's body did not start upstream")
    c.send_headers(3, POST("/p/" + name))
    c.send_data(3, b"x" * 3000)
    s.sendall(c.data_to_send())
    if not seen("FIRST /svc/" + name):
        fail("the second stream's body did not start upstream")
    c.reset_stream(3, 8)
    c.send_headers(5, GET("/s.txt", "https" if tls else "http"), end_stream=True)
    s.sendall(c.data_to_send())
    got = pump(s, c, ended(5), limit=10, ack=True)
    print("after", status(got, 5), body(got, 5).decode().strip())
    c.send_data(1, b"h" * 1000, end_stream=True)
    s.sendall(c.data_to_send())
    got = pump(s, c, ended(1), limit=20, ack=True)
    print("held", status(got, 1))
elif mode == "side-limit":
    # The same, stream 3's body past LimitRequestBody: 413 on it alone.
    c.send_headers(1, POST("/p/held-" + name))
    c.send_data(1, b"h" * 1000)
    s.sendall(c.data_to_send())
    if not seen("FIRST /svc/held-" + name):
        fail("the first stream's body did not start upstream")
    c.send_headers(3, POST("/p/" + name))
    c.send_data(3, b"x" * 3000)
    s.sendall(c.data_to_send())
    if not seen("FIRST /svc/" + name):
        fail("the second stream's body did not start upstream")
    got = send_all(s, c, 3, b"L" * 157000, True)
    got += pump(s, c, lambda ev: ended(3)(ev) or any(isinstance(e, h2.events.StreamReset) for e in ev), limit=20,
                ack=True)
    print("status", status(got, 3))
    c.send_data(1, b"h" * 1000, end_stream=True)
    s.sendall(c.data_to_send())
    got = pump(s, c, ended(1), limit=20, ack=True)
    print("held", status(got, 1))
elif mode == "side-stall":
    # Stream 1 waits for a slow back end (8 s), holding the connection's own record; stream 3's
    # body stops: 408 on it alone once RequestBodyTimeOut passed, and stream 1 is answered.
    c.send_headers(1, GET("/p/slow-" + name, "https" if tls else "http"), end_stream=True)
    s.sendall(c.data_to_send())
    if not seen("BODY /svc/slow-" + name + " 0"):
        fail("the first stream did not go upstream")
    c.send_headers(3, POST("/p/" + name))
    c.send_data(3, b"x" * 3000)
    s.sendall(c.data_to_send())
    if not seen("FIRST /svc/" + name):
        fail("the second stream's body did not start upstream")
    got = pump(s, c, lambda ev: ended(3)(ev) or any(isinstance(e, h2.events.StreamReset) for e in ev), limit=15,
               ack=True)
    print("status", status(got, 3))
    got += pump(s, c, ended(1), limit=20, ack=True)
    print("held", status(got, 1))
elif mode == "limit":
    # 160,000 bytes against LimitRequestBody 150,000; then a static GET on the same connection.
    c.send_headers(1, POST("/p/" + name))
    s.sendall(c.data_to_send())
    got = send_all(s, c, 1, b"L" * 160000, True)
    got += pump(s, c, lambda ev: ended(1)(ev) or any(isinstance(e, h2.events.StreamReset) for e in ev), limit=20,
                ack=True)
    print("status", status(got, 1))
    c.send_headers(3, GET("/s.txt", "https" if tls else "http"), end_stream=True)
    s.sendall(c.data_to_send())
    got = pump(s, c, ended(3), limit=10, ack=True)
    print("after", status(got, 3), body(got, 3).decode().strip())
elif mode == "stall":
    # The body stops after its first bytes: RequestBodyTimeOut (5 s) refuses that stream alone.
    c.send_headers(1, POST("/p/" + name))
    c.send_data(1, b"s" * 2000)
    s.sendall(c.data_to_send())
    if not seen("FIRST /svc/" + name):
        fail("the body did not start upstream")
    start = time.time()
    got = pump(s, c, lambda ev: ended(1)(ev) or any(isinstance(e, h2.events.StreamReset) for e in ev), limit=15,
               ack=True)
    print("status", status(got, 1), "within", "10" if time.time() - start < 10 else "more")
    c.send_headers(3, GET("/s.txt", "https" if tls else "http"), end_stream=True)
    s.sendall(c.data_to_send())
    got = pump(s, c, ended(3), limit=10, ack=True)
    print("after", status(got, 3), body(got, 3).decode().strip())
elif mode == "reset":
    # The stream is reset once the back end has its first bytes; stream 3 then posts a body of
    # its own on the same connection.
    c.send_headers(1, POST("/p/" + name))
    c.send_data(1, b"r" * 2000)
    s.sendall(c.data_to_send())
    if not seen("FIRST /svc/" + name):
        fail("the body did not start upstream")
    c.reset_stream(1, 8)
    c.send_headers(3, POST("/p/" + name + "-next"))
    c.send_data(3, b"next body", end_stream=True)
    s.sendall(c.data_to_send())
    got = pump(s, c, ended(3), limit=20, ack=True)
    print("next", status(got, 3), body(got, 3).decode())
PY

# Strict check of a recorded chunked body: canonical size lines, the data, the last chunk.
cat > "$T/canon.py" <<'PY'
import re, sys
raw = open(sys.argv[1], "rb").read()
at, data = 0, b""
while True:
    m = re.compile(rb"(0|[1-9a-f][0-9a-f]*)\r\n").match(raw, at)
    if not m:
        sys.exit("bad size line at %d: %r" % (at, raw[at:at + 20]))
    n = int(m.group(1), 16)
    at = m.end()
    if n == 0:
        break
    data += raw[at:at + n]
    at += n
    if raw[at:at + 2] != b"\r\n":
        sys.exit("chunk %d not ended by CR LF" % n)
    at += 2
if raw[at:] != b"\r\n":
    sys.exit("after the last chunk: %r" % raw[at:at + 40])
print(len(data))
PY

CLIENT() { timeout 60 $PY "$T/client.py" "$1" "$OV_SOURCE_DIR/tests/e2e/lib" "$ULOG" "$2" "$3" "$4"; }

for way in clear tls; do
  port=$PORT
  [ $way = tls ] && port=$TLSPORT
  out=$(CLIENT "$port" stream "up-$way" $way 2>&1)
  [ "$(echo "$out" | head -1)" = early ] || fail "$way: the body was held back until the stream ended: $out"
  [ "$(echo "$out" | tail -1)" = "reply ok" ] || fail "$way: the reply: $out"
  grep -q " HEAD POST /svc/up-$way HTTP/1.1 te=chunked cl=-$" "$ULOG" || fail "$way: the head upstream: $(grep "up-$way" "$ULOG")"
  got=$($PY "$T/canon.py" "$ULOG.raw.up-$way" 2>&1) || fail "$way: the framing upstream: $got"
  [ "$got" = 100000 ] || fail "$way: $got bytes of body upstream, want 100000"
done

for way in clear tls; do
  port=$PORT
  [ $way = tls ] && port=$TLSPORT
  # While the connection's own record serves a stream whose body still comes, another stream's
  # body streams from a record of its own, in the same framing; both are answered.
  out=$(CLIENT "$port" side "side-$way" $way 2>&1)
  [ "$(echo "$out" | head -1)" = early ] || fail "$way: a second stream's body was held back: $(echo "$out" | tr '\n' '|')"
  echo "$out" | grep -q "^side 200 ok$" || fail "$way: the second stream's reply: $(echo "$out" | tr '\n' '|')"
  echo "$out" | grep -q "^held 200 ok$" || fail "$way: the first stream's reply: $(echo "$out" | tr '\n' '|')"
  got=$($PY "$T/canon.py" "$ULOG.raw.side-$way" 2>&1) || fail "$way: the second stream's framing upstream: $got"
  [ "$got" = 100000 ] || fail "$way: $got bytes of the second stream's body upstream, want 100000"

  # The same for a body with a content-length sent slowly in pieces: it streams from the record
  # of its own as it comes, unframed, and goes upstream whole.
  out=$(CLIENT "$port" side-length "sidecl-$way" $way 2>&1)
  [ "$(echo "$out" | head -1)" = early ] || fail "$way: a second body with a length was held back: $(echo "$out" | tr '\n' '|')"
  echo "$out" | grep -q "^side 200 ok$" || fail "$way: the second stream's reply: $(echo "$out" | tr '\n' '|')"
  echo "$out" | grep -q "^held 200$" || fail "$way: the first stream's reply: $(echo "$out" | tr '\n' '|')"
  grep -q " HEAD POST /svc/sidecl-$way HTTP/1.1 te=- cl=100000$" "$ULOG" || fail "$way: the head upstream: $(grep "sidecl-$way" "$ULOG")"
  grep -q " BODY /svc/sidecl-$way 100000$" "$ULOG" || fail "$way: the body upstream: $(grep "sidecl-$way" "$ULOG")"

  # A body beside that disagrees with its content-length is refused, and nothing past its length
  # reaches the back end.
  out=$(CLIENT "$port" side-length-bad "sidebad-$way" $way 2>&1) || fail "$way: side length client: $out"
  [ "$out" = "$(printf 'resets 1 1 1\nheld 200')" ] || fail "$way: bodies beside against their length: $(echo "$out" | tr '\n' '|')"
  grep -q "smuggled-sidebad-$way" "$ULOG" && fail "$way: bytes past the content-length reached the back end: $(grep sidebad "$ULOG")"
  grep -q "BODY /svc/sidebad-$way " "$ULOG" && fail "$way: the short body was completed upstream"
  grep -q "BODY /svc/sidebad-$way-over " "$ULOG" && fail "$way: the long body was completed upstream: $(grep sidebad "$ULOG")"
  grep -q "BODY /svc/sidebad-$way-exact " "$ULOG" &&
    fail "$way: a body was completed upstream before its stream ended: $(grep sidebad "$ULOG")"
  c=$(grep " HEAD POST /svc/sidebad-$way " "$ULOG" | cut -d' ' -f1)
  [ -n "$c" ] || fail "$way: the short body never went upstream: $(cat "$ULOG")"
  wait_until 20 "grep -q '^$c CLOSED' '$ULOG'" || fail "$way: the short body left its upstream open: $(grep "^$c " "$ULOG")"

  out=$(CLIENT "$port" side-reset "sider-$way" $way 2>&1) || fail "$way: side reset client: $out"
  [ "$out" = "$(printf 'after 200 static page\nheld 200')" ] || fail "$way: beside a reset stream: $(echo "$out" | tr '\n' '|')"
  c=$(grep " HEAD POST /svc/sider-$way " "$ULOG" | cut -d' ' -f1)
  [ -n "$c" ] || fail "$way: the reset second stream never went upstream: $(cat "$ULOG")"
  wait_until 20 "grep -q '^$c CLOSED' '$ULOG'" || fail "$way: RST_STREAM left the second stream's upstream open: $(grep "^$c " "$ULOG")"
  grep -q "BODY /svc/sider-$way " "$ULOG" && fail "$way: the reset second body was completed upstream"

  out=$(CLIENT "$port" side-limit "sidel-$way" $way 2>&1) || fail "$way: side limit client: $out"
  [ "$out" = "$(printf 'status 413\nheld 200')" ] || fail "$way: a second body past the limit: $(echo "$out" | tr '\n' '|')"
  grep -q "BODY /svc/sidel-$way " "$ULOG" && fail "$way: the second body past the limit was completed upstream"
  c=$(grep " HEAD POST /svc/sidel-$way " "$ULOG" | cut -d' ' -f1)
  wait_until 20 "grep -q '^$c CLOSED' '$ULOG'" || fail "$way: the second refused body left its upstream open: $(grep "^$c " "$ULOG")"

  out=$(CLIENT "$port" side-stall "sides-$way" $way 2>&1) || fail "$way: side stall client: $out"
  [ "$out" = "$(printf 'status 408\nheld 200')" ] || fail "$way: a stalled second body: $(echo "$out" | tr '\n' '|')"
  grep -q "BODY /svc/sides-$way " "$ULOG" && fail "$way: the stalled second body was completed upstream"
  c=$(grep " HEAD POST /svc/sides-$way " "$ULOG" | cut -d' ' -f1)
  wait_until 20 "grep -q '^$c CLOSED' '$ULOG'" || fail "$way: the stalled second body left its upstream open: $(grep "^$c " "$ULOG")"

  # Past LimitRequestBody: 413 (as HTTP/1 answers a chunked body past it), nothing complete
  # upstream, its upstream connection closed, and the connection serves the next stream.
  out=$(CLIENT "$port" limit "big-$way" $way 2>&1) || fail "$way: limit client: $out"
  echo "$out" | grep -q "^status 413$" || fail "$way: a body past LimitRequestBody: $(echo "$out" | tr '\n' '|')"
  echo "$out" | grep -q "^after 200 static page$" || fail "$way: the stream after the refused one: $(echo "$out" | tr '\n' '|')"
  grep -q "BODY /svc/big-$way" "$ULOG" && fail "$way: the back end got a complete request past the limit: $(grep big "$ULOG")"
  c=$(grep " HEAD POST /svc/big-$way " "$ULOG" | cut -d' ' -f1)
  if [ -n "$c" ]; then
    wait_until 20 "grep -q '^$c CLOSED' '$ULOG'" || fail "$way: the refused body left its upstream open: $(grep "^$c " "$ULOG")"
  fi

  # A body that stops coming: 408 after RequestBodyTimeOut, as HTTP/1 answers, for that stream
  # only; the back end never gets it whole, its upstream connection closes.
  out=$(CLIENT "$port" stall "stall-$way" $way 2>&1) || fail "$way: stall client: $out"
  echo "$out" | grep -q "^status 408 within 10$" || fail "$way: a stalled body: $(echo "$out" | tr '\n' '|')"
  echo "$out" | grep -q "^after 200 static page$" || fail "$way: the stream after the stalled one: $(echo "$out" | tr '\n' '|')"
  grep -q "BODY /svc/stall-$way " "$ULOG" && fail "$way: the stalled body was completed upstream: $(grep stall "$ULOG")"
  c=$(grep " HEAD POST /svc/stall-$way " "$ULOG" | cut -d' ' -f1)
  [ -n "$c" ] || fail "$way: the stalled body never went upstream: $(cat "$ULOG")"
  wait_until 20 "grep -q '^$c CLOSED' '$ULOG'" || fail "$way: the stalled body left its upstream open: $(grep "^$c " "$ULOG")"

  # RST_STREAM in mid-body: the upstream connection closes, the next stream is answered.
  out=$(CLIENT "$port" reset "rst-$way" $way 2>&1) || fail "$way: reset client: $out"
  [ "$out" = "next 200 9 $(printf 'next body' | sha256sum | cut -d' ' -f1)" ] || fail "$way: the stream after the reset one: $out"
  c=$(grep " HEAD POST /svc/rst-$way " "$ULOG" | cut -d' ' -f1)
  [ -n "$c" ] || fail "$way: the reset stream never went upstream: $(cat "$ULOG")"
  wait_until 20 "grep -q '^$c CLOSED' '$ULOG'" || fail "$way: RST_STREAM left the upstream connection open: $(grep "^$c " "$ULOG")"
  grep -q "BODY /svc/rst-$way " "$ULOG" && fail "$way: the reset body was completed upstream: $(grep "/svc/rst-$way " "$ULOG")"
done

grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/log/* 2> /dev/null && fail "sanitizer report"
node_halt
echo "PASS: $TEST_NAME"
