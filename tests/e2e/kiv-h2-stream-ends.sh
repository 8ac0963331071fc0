#!/usr/bin/env bash
# How HTTP/2 streams end, by hand-made frames (python3-h2, prior knowledge): a reset stream whose
# reply waits for its window leaves the connection free at once; a client that sends GOAWAY still
# gets the streams it opened to the end, its WINDOW_UPDATE frames counted; a client cancelling
# the streams it opened keeps its connection; a header block of endless CONTINUATION frames ends
# with GOAWAY ENHANCE_YOUR_CALM, and a frame of another kind inside a block with
# PROTOCOL_ERROR; an absolute URI as :path, or a content-length on a request without body, resets
# the stream only.
TEST_NAME="HTTP/2 stream ends"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
PY=/usr/bin/python3
$PY -c 'import h2, hpack' 2> /dev/null || fail "python3-h2 is not installed"

mkdir -p "$T/docs"
head -c 100000 /dev/urandom > "$T/docs/f100k.bin"
head -c 1048576 /dev/urandom > "$T/docs/big.bin"
echo "h2 index page" > "$T/docs/index.html"
NODE_EXTRA='Http2Flag = Y,'
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

cat > "$T/client.py" <<'PY'
import socket, struct, sys, time
import h2.events, h2.settings, hpack

port, docs, lib = int(sys.argv[1]), sys.argv[2], sys.argv[3]
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, lib)
from h2_client import GET, body, ended, frame, pump
import h2_client
failed = []

def fail(msg):
    failed.append(msg)

def connect(window=None):
    return h2_client.connect(port, window)

def raw_until_close(s, limit=10.0):
    """Every frame the server sends until it closes: [(type, sid, payload)]."""
    data, end = b"", time.time() + limit
    while time.time() < end:
        s.settimeout(max(0.05, end - time.time()))
        try:
            d = s.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not d:
            break
        data += d
    frames, at = [], 0
    while at + 9 <= len(data):
        ln = int.from_bytes(data[at:at + 3], "big")
        frames.append((data[at + 3], int.from_bytes(data[at + 5:at + 9], "big") & 0x7fffffff, data[at + 9:at + 9 + ln]))
        at += 9 + ln
    return frames

def code(frames, t):
    for ft, _, p in frames:
        if ft == t:
            return struct.unpack(">I", p[4:8] if t == 7 else p[0:4])[0]
    return None

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"")

# 1. A reply waiting for its stream window is reset: the next stream is answered at once, without
#    any window being given to the reset one.
s, c = connect(window=1000)
pump(s, c, lambda ev: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in ev), 2)
c.send_headers(1, GET("/big.bin"), end_stream=True)
s.sendall(c.data_to_send())
ev = pump(s, c, lambda ev: len(body(ev, 1)) >= 1000, 3)
c.reset_stream(1)
c.send_headers(3, GET("/index.html"), end_stream=True)
s.sendall(c.data_to_send())
ev = pump(s, c, ended(3), 4)
if body(ev, 3) != b"h2 index page\n": fail("reset while waiting for window: stream 3 got %r" % body(ev, 3))
s.close()

# 2. GOAWAY from the client right after its request: the 100,000-byte reply still comes whole,
#    the window updates of its stream counted (the default window is 65,535).
s, c = connect()
pump(s, c, lambda ev: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in ev), 2)
c.send_headers(1, GET("/f100k.bin"), end_stream=True)
s.sendall(c.data_to_send() + frame(7, 0, 0, struct.pack(">II", 0, 0)))
ev = pump(s, c, ended(1), 6, ack=True)
if body(ev, 1) != open(docs + "/f100k.bin", "rb").read():
    fail("after the client's GOAWAY: %d of 100000 bytes" % len(body(ev, 1)))
s.close()

# 3. Cancelling the two streams it opened leaves the client its connection.
s, c = connect()
pump(s, c, lambda ev: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in ev), 2)
c.send_headers(1, GET("/big.bin"), end_stream=True)
c.send_headers(3, GET("/big.bin"), end_stream=True)
s.sendall(c.data_to_send())
pump(s, c, lambda ev: any(isinstance(e, h2.events.DataReceived) for e in ev), 3)
c.reset_stream(1, error_code=8)
c.reset_stream(3, error_code=8)
c.send_headers(5, GET("/index.html"), end_stream=True)
s.sendall(c.data_to_send())
ev = pump(s, c, ended(5), 5)
if any(isinstance(e, h2.events.ConnectionTerminated) for e in ev): fail("two cancels: the connection was ended")
if body(ev, 5) != b"h2 index page\n": fail("two cancels: stream 5 got %r" % body(ev, 5))
s.close()

# 4. Endless CONTINUATION frames of one-byte fields: GOAWAY ENHANCE_YOUR_CALM before 2 MB.
enc = hpack.Encoder()
block = enc.encode(GET("/"))
s = socket.create_connection(("127.0.0.1", port), timeout=5)
s.sendall(PREFACE + frame(1, 0, 1, block))
sent = 0
try:
    while sent < 2 * 1024 * 1024:
        s.sendall(frame(9, 0, 1, b"\x82" * 16384))
        sent += 16384
except (BrokenPipeError, ConnectionResetError):
    pass
got = code(raw_until_close(s), 7)
if got != 11: fail("CONTINUATION flood: GOAWAY code %r after %d bytes, not ENHANCE_YOUR_CALM" % (got, sent))
s.close()

# 5. A PING inside an open header block: GOAWAY PROTOCOL_ERROR.
s = socket.create_connection(("127.0.0.1", port), timeout=5)
s.sendall(PREFACE + frame(1, 0, 1, hpack.Encoder().encode(GET("/"))) + frame(6, 0, 0, b"p" * 8))
got = code(raw_until_close(s, 5), 7)
if got != 1: fail("PING inside a header block: GOAWAY code %r, not PROTOCOL_ERROR" % got)
s.close()

# 6. Malformed requests reset their stream; the connection goes on.
s, c = connect()
pump(s, c, lambda ev: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in ev), 2)
c.send_headers(1, [(":method", "GET"), (":scheme", "http"), (":path", "http://other.test/index.html"),
                   (":authority", "127.0.0.1")], end_stream=True)
c.send_headers(3, GET("/index.html") + [("content-length", "5")], end_stream=True)
c.send_headers(5, GET("/index.html"), end_stream=True)
s.sendall(c.data_to_send())
ev = pump(s, c, ended(5), 5)
resets = {e.stream_id: e.error_code for e in ev if isinstance(e, h2.events.StreamReset)}
if resets.get(1) != 1: fail("absolute URI as :path: reset %r, not PROTOCOL_ERROR" % resets.get(1))
if resets.get(3) != 1: fail("content-length without a body: reset %r, not PROTOCOL_ERROR" % resets.get(3))
if body(ev, 5) != b"h2 index page\n": fail("after malformed requests: stream 5 got %r" % body(ev, 5))
s.close()

print("OK" if not failed else "FAIL " + "; ".join(failed))
PY
out=$(timeout 90 $PY "$T/client.py" "$PORT" "$T/docs" "$OV_SOURCE_DIR/tests/e2e/lib" 2>&1) || fail "client: $out"
[ "$out" = OK ] || fail "$out"
kill -0 "$(kiv_pids | head -1)" || fail "the handler died"
node_halt
echo "PASS: $TEST_NAME"
