#!/usr/bin/env bash
# HTTP/2 request bodies without a content-length reach a version 2 Java engine as they arrive:
# the request frame says chunked (Transfer-Encoding) and the body follows in version 2 pieces,
# the first while the client still holds the rest, byte for byte, and the client gets the
# engine's answer. A stream reset in mid-body, or cancelled once RequestBodyTimeOut passed, tells
# the engine's administration channel that its client left (CLIENT_CLOSED), and another stream of
# the same connection is answered. While the connection's own record waits for another engine, a
# body with a content-length goes from a record of its own in pieces as it comes, and one that
# ends short of its length is reset PROTOCOL_ERROR, the engine told that its client left.
TEST_NAME="HTTP/2 bodies without a length to Java engines in pieces"
source "$OV_SOURCE_DIR/tests/e2e/lib/zsv_env.bash"
PY=/usr/bin/python3
$PY -c 'import h2' 2> /dev/null || fail "python3-h2 is not installed"
NODE_EXTRA='Http2Flag = Y, RequestBodyTimeOut = 3, CliChkIntval = 1,'
zsv_node '
*SVRGROUP
zsvg        SvrType = ZSV

*SERVER
ztwo        SvgName = zsvg,
            MaxProc = 2
zbad        SvgName = zsvg,
            MaxProc = 2
zstall      SvgName = zsvg,
            MaxProc = 2
zhold       SvgName = zsvg,
            MaxProc = 2
zlen        SvgName = zsvg,
            MaxProc = 2
zcut        SvgName = zsvg,
            MaxProc = 2
zkeep       SvgName = zsvg,
            MaxProc = 2
zkeep2      SvgName = zsvg,
            MaxProc = 2

*URI
u2          URI = "/two/",
            SvrType = ZSV,
            SvrName = ztwo
u3          URI = "/bad/",
            SvrType = ZSV,
            SvrName = zbad
u4          URI = "/stall/",
            SvrType = ZSV,
            SvrName = zstall
u5          URI = "/hold/",
            SvrType = ZSV,
            SvrName = zhold
u6          URI = "/len/",
            SvrType = ZSV,
            SvrName = zlen
u7          URI = "/cut/",
            SvrType = ZSV,
            SvrName = zcut
u8          URI = "/keep/",
            SvrType = ZSV,
            SvrName = zkeep
u9          URI = "/keep2/",
            SvrType = ZSV,
            SvrName = zkeep2'

engine e2 --proto 2 --server ztwo --id eng-2 --record "$T/e2"
engine e3 --proto 2 --server zbad --id eng-3 --reply silent
engine e4 --proto 2 --server zstall --id eng-4 --reply silent
engine e5 --proto 2 --server zhold --id eng-5 --reply silent
engine e6 --proto 2 --server zlen --id eng-6 --record "$T/e6"
engine e7 --proto 2 --server zcut --id eng-7 --reply silent
engine e8 --proto 2 --server zkeep --id eng-8 --reply silent
engine e9 --proto 2 --server zkeep2 --id eng-9 --reply silent
wait_until 20 'grep -q "^registered" "$T/e2.out" && grep -q "^registered" "$T/e3.out" && grep -q "^registered" "$T/e4.out" &&
  grep -q "^registered" "$T/e5.out" && grep -q "^registered" "$T/e6.out" && grep -q "^registered" "$T/e7.out" &&
  grep -q "^registered" "$T/e8.out" && grep -q "^registered" "$T/e9.out"' ||
  fail "engines not answered: $(cat "$T"/e[2-9].out)"
engine ch3 --proto 1 --server zbad --id eng-3 --channel
engine ch4 --proto 1 --server zstall --id eng-4 --channel
engine ch7 --proto 1 --server zcut --id eng-7 --channel
wait_until 20 'grep -q "^registered" "$T/ch3.out" && grep -q "^registered" "$T/ch4.out" && grep -q "^registered" "$T/ch7.out"' ||
  fail "channels not answered: $(cat "$T/ch3.out" "$T/ch4.out" "$T/ch7.out")"

cat > "$T/client.py" <<'PY'
import sys, time
sys.dont_write_bytecode = True  # nothing written into the source tree
port, lib, out, mode, keep = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
sys.path.insert(0, lib)
import h2.events
from h2_client import GET, body, connect, ended, pump

def fail(msg):
    print("FAIL", msg)
    sys.exit(1)

def seen(mark, limit=10.0):
    end = time.time() + limit
    while time.time() < end:
        with open(out) as f:
            if any(line.startswith(mark) for line in f):
                return True
        time.sleep(0.05)
    return False

def POST(path):
    return [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "127.0.0.1")]

def status(events, sid):
    for e in events:
        if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid:
            return dict(e.headers).get(":status")
    return None

s, c = connect(port)
first = bytes((i * 7 + 3) % 251 for i in range(3000))
if mode == "stream":
    rest = bytes((i * 11 + 5) % 253 for i in range(97000))
    open(keep, "wb").write(first + rest)
    c.send_headers(1, POST("/two/up"))
    c.send_data(1, first)
    s.sendall(c.data_to_send())
    print("early" if seen("piece 1 ") else "late", flush=True)
    while rest:
        room = min(c.local_flow_control_window(1), c.max_outbound_frame_size)
        if room <= 0:
            got = pump(s, c, lambda ev: any(isinstance(e, h2.events.WindowUpdated) for e in ev), limit=10)
            if not any(isinstance(e, h2.events.WindowUpdated) for e in got):
                fail("no WINDOW_UPDATE for a body the engine takes")
            continue
        c.send_data(1, rest[:room])
        rest = rest[room:]
        s.sendall(c.data_to_send())
    c.end_stream(1)
    s.sendall(c.data_to_send())
    got = pump(s, c, ended(1), limit=20, ack=True)
    print("status", status(got, 1))
elif mode == "busy":
    # Stream 1's body goes to an engine that never answers, holding the connection's own record;
    # stream 3's (with a field of its own) is then served beside it.
    c.send_headers(1, POST("/hold/up"))
    c.send_data(1, first)
    s.sendall(c.data_to_send())
    if not seen("piece 1 "):
        fail("the first body did not reach its engine")
    c.send_headers(3, POST("/two/whole") + [("x-probe", "kept-field")])
    c.send_data(3, first, end_stream=True)
    s.sendall(c.data_to_send())
    got = pump(s, c, ended(3), limit=20, ack=True)
    print("beside", status(got, 3))
    c.reset_stream(1, 8)
    s.sendall(c.data_to_send())
elif mode == "busy-length":
    # Stream 1 waits for an engine that never answers, holding the connection's own record;
    # stream 3, with a content-length, then sends its body slowly in pieces: the engine gets its
    # first piece before the client has sent the last, and the whole body unchanged.
    out = keep + "/e8.out"
    c.send_headers(1, GET("/keep/up"), end_stream=True)
    s.sendall(c.data_to_send())
    if not seen("request 1 "):
        fail("the first stream did not reach its engine")
    out = keep + "/e6.out"
    whole = bytes((i * 3 + 11) % 233 for i in range(20000))
    open(keep + "/e6.sent", "wb").write(whole)
    c.send_headers(3, POST("/len/up") + [("content-length", str(len(whole)))])
    c.send_data(3, whole[:3000])
    s.sendall(c.data_to_send())
    print("early" if seen("piece 1 ") else "late", flush=True)
    for at in range(3000, len(whole), 4000):
        time.sleep(0.05)
        c.send_data(3, whole[at:at + 4000], end_stream=at + 4000 >= len(whole))
        s.sendall(c.data_to_send())
    got = pump(s, c, ended(3), limit=20, ack=True)
    print("beside", status(got, 3))
    c.reset_stream(1, 8)
    s.sendall(c.data_to_send())
elif mode == "busy-cut":
    # The same record held; stream 3's body ends short of its content-length once the engine has
    # its first piece: RST_STREAM PROTOCOL_ERROR, and the engine's channel hears that the client
    # left; a GET on the same connection is answered.
    out = keep + "/e9.out"
    c.send_headers(1, GET("/keep2/cut"), end_stream=True)
    s.sendall(c.data_to_send())
    if not seen("request 1 "):
        fail("the first stream did not reach its engine")
    out = keep + "/e7.out"
    c.send_headers(3, POST("/cut/up") + [("content-length", "5000")])
    c.send_data(3, first)
    s.sendall(c.data_to_send())
    if not seen("piece 1 "):
        fail("the body beside did not reach its engine")
    c.send_data(3, b"c" * 1000, end_stream=True)
    s.sendall(c.data_to_send())
    got = pump(s, c, lambda ev: any(isinstance(e, h2.events.StreamReset) and e.stream_id == 3 for e in ev), limit=10)
    print("reset", [int(e.error_code) for e in got if isinstance(e, h2.events.StreamReset) and e.stream_id == 3])
    out = keep + "/ch7.out"
    print("told" if seen("client_closed") else "not told")
    c.send_headers(5, GET("/two/after"), end_stream=True)
    s.sendall(c.data_to_send())
    got = pump(s, c, ended(5), limit=20, ack=True)
    print("after", status(got, 5))
    c.reset_stream(1, 8)
    s.sendall(c.data_to_send())
elif mode == "stall":
    # The body stops after its first piece: past RequestBodyTimeOut (3 s) the stream is
    # cancelled, the engine told; stream 3 is answered.
    c.send_headers(1, POST("/stall/up"))
    c.send_data(1, first)
    s.sendall(c.data_to_send())
    if not seen("piece 1 "):
        fail("the body did not reach the engine")
    got = pump(s, c, lambda ev: any(isinstance(e, h2.events.StreamReset) and e.stream_id == 1 for e in ev), limit=15)
    print("reset", [int(e.error_code) for e in got if isinstance(e, h2.events.StreamReset) and e.stream_id == 1])
    c.send_headers(3, GET("/two/after"), end_stream=True)
    s.sendall(c.data_to_send())
    got = pump(s, c, ended(3), limit=20, ack=True)
    print("after", status(got, 3))
    out = keep
    print("told" if seen("client_closed") else "not told")
else:
    # Reset once the engine has the first piece; then stream 3 on the same connection.
    c.send_headers(1, POST("/bad/up"))
    c.send_data(1, first)
    s.sendall(c.data_to_send())
    if not seen("piece 1 "):
        fail("the body did not reach the engine")
    c.reset_stream(1, 8)
    c.send_headers(3, GET("/two/after"), end_stream=True)
    s.sendall(c.data_to_send())
    got = pump(s, c, ended(3), limit=20, ack=True)
    print("after", status(got, 3))
    # The connection stays open: only the reset can have told the engine.
    out = keep
    print("told" if seen("client_closed") else "not told")
PY

out=$(timeout 60 $PY "$T/client.py" "$PORT" "$OV_SOURCE_DIR/tests/e2e/lib" "$T/e2.out" stream "$T/sent" 2>&1) ||
  fail "client: $out"
[ "$(echo "$out" | head -1)" = early ] || fail "the body was held back until the stream ended: $out $(tr "\n" "|" < "$T/e2.out")"
[ "$(echo "$out" | tail -1)" = "status 200" ] || fail "the answer: $out"
wait_until 10 'grep -q "^request 1 " "$T/e2.out"' || fail "the upload did not reach the engine: $(cat "$T/e2.out")"
grep -q "^request 1 .*pieces=[1-9]" "$T/e2.out" || fail "no version 2 pieces: $(cat "$T/e2.out")"
cmp -s "$T/e2.1.body" "$T/sent" || fail "the body reached the engine changed ($(wc -c < "$T/e2.1.body") of 100000 bytes)"
# Header 28 (Transfer-Encoding) says chunked.
grep -qa $'\x1c\x00\x07chunked' "$T/e2.1" || fail "Transfer-Encoding header missing in the v2 request"

out=$(timeout 60 $PY "$T/client.py" "$PORT" "$OV_SOURCE_DIR/tests/e2e/lib" "$T/e3.out" reset "$T/ch3.out" 2>&1) ||
  fail "reset: $out"
[ "$(echo "$out" | head -1)" = "after 200" ] || fail "the stream after the reset one: $out"
[ "$(echo "$out" | tail -1)" = told ] || fail "no CLIENT_CLOSED on the channel while the connection lives: $(cat "$T/ch3.out")"

# A body without a length whose head comes while the connection's own record pipes another to
# an engine: served beside it, its fields and body intact (the engine's third request).
out=$(timeout 60 $PY "$T/client.py" "$PORT" "$OV_SOURCE_DIR/tests/e2e/lib" "$T/e5.out" busy - 2>&1) || fail "busy: $out"
[ "$out" = "beside 200" ] || fail "a body beside a busy record: $out"
# The engine's third request (the reset case's stream 3 was its second).
wait_until 10 'grep -q "^request 3 " "$T/e2.out"' || fail "the body beside did not reach the engine: $(cat "$T/e2.out")"
grep -qa "kept-field" "$T/e2.3" || fail "the request served beside lost its fields"
cmp -s "$T/e2.3.body" <(head -c 3000 "$T/sent") || fail "the body served beside changed ($(wc -c < "$T/e2.3.body") bytes)"

# A body with a content-length whose head comes while the connection's own record waits for
# another engine: it goes from a record of its own as it comes, in version 2 pieces, whole.
out=$(timeout 60 $PY "$T/client.py" "$PORT" "$OV_SOURCE_DIR/tests/e2e/lib" - busy-length "$T" 2>&1) ||
  fail "busy-length: $out"
[ "$(echo "$out" | head -1)" = early ] || fail "a body with a length beside a busy record was held back: $out $(tr "\n" "|" < "$T/e6.out")"
[ "$(echo "$out" | tail -1)" = "beside 200" ] || fail "a body with a length beside a busy record: $out"
wait_until 10 'grep -q "^request 1 " "$T/e6.out"' || fail "the body beside did not reach the engine: $(cat "$T/e6.out")"
grep -q "^request 1 .*pieces=[1-9]" "$T/e6.out" || fail "no version 2 pieces beside: $(cat "$T/e6.out")"
cmp -s "$T/e6.1.body" "$T/e6.sent" || fail "the body beside reached the engine changed ($(wc -c < "$T/e6.1.body") of 20000 bytes)"

# The same body ending short of its length: refused, and the engine hears that its client left.
out=$(timeout 60 $PY "$T/client.py" "$PORT" "$OV_SOURCE_DIR/tests/e2e/lib" - busy-cut "$T" 2>&1) ||
  fail "busy-cut: $out"
[ "$out" = "$(printf 'reset [1]\ntold\nafter 200')" ] || fail "a short body beside a busy record: $(echo "$out" | tr '\n' '|') $(cat "$T/ch7.out")"

# A body that stops coming: RequestBodyTimeOut cancels that stream (no reply began) and the
# engine hears that its client left; the connection serves on.
out=$(timeout 60 $PY "$T/client.py" "$PORT" "$OV_SOURCE_DIR/tests/e2e/lib" "$T/e4.out" stall "$T/ch4.out" 2>&1) ||
  fail "stall: $out"
[ "$out" = "$(printf 'reset [8]\nafter 200\ntold')" ] || fail "a stalled body to the engine: $(echo "$out" | tr '\n' '|') $(cat "$T/ch4.out")"

stop_engines
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/*.out "$T"/log/* 2> /dev/null && fail "sanitizer report"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
