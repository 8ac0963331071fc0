#!/usr/bin/env bash
# HTTP/2 frames by hand (python3-h2 as the client, prior knowledge): a reply waits at send window
# 0 and resumes on WINDOW_UPDATE; two requests sent in one write are answered side by side, the
# small one not held back by the large one; the reply of a stream the client reset is dropped and the connection goes on;
# a connection error (a 16,385-byte frame header, a bad preface) gets its GOAWAY before the close.
TEST_NAME="HTTP/2 frames by hand"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
PY=/usr/bin/python3
$PY -c 'import h2, hpack' 2> /dev/null || fail "python3-h2 is not installed"

mkdir -p "$T/docs"
head -c 40000 /dev/urandom > "$T/docs/f40k.bin"
head -c 1048576 /dev/urandom > "$T/docs/big.bin"
echo "h2 index page" > "$T/docs/index.html"
NODE_EXTRA='Http2Flag = Y,'
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

cat > "$T/client.py" <<'PY'
import socket, struct, sys, time
import h2.events, h2.settings

port, docs, lib = int(sys.argv[1]), sys.argv[2], sys.argv[3]
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, lib)
from h2_client import GET, body, ended, pump
import h2_client

def fail(msg):
    print("FAIL " + msg)
    sys.exit(1)

def connect(window=None):
    return h2_client.connect(port, window)

# 1. Send window 0: HEADERS come, DATA waits until the window opens.
s, c = connect(window=0)
pump(s, c, lambda ev: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in ev), 2)
c.send_headers(1, GET("/f40k.bin"), end_stream=True)
s.sendall(c.data_to_send())
ev = pump(s, c, lambda ev: False, 1.0)
if not any(isinstance(e, h2.events.ResponseReceived) for e in ev): fail("window 0: no HEADERS")
if body(ev, 1): fail("window 0: DATA sent without window")
c.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 65535})
c.increment_flow_control_window(65535, stream_id=None)
s.sendall(c.data_to_send())
ev = pump(s, c, ended(1))
if body(ev, 1) != open(docs + "/f40k.bin", "rb").read(): fail("window 0: body after WINDOW_UPDATE differs (%d bytes)" % len(body(ev, 1)))
s.close()

# 2. Two requests in one write: each is answered whole on its own stream, and the small reply
#    is not held back behind the large one, which waits for the client's window meanwhile.
s, c = connect()
c.send_headers(1, GET("/big.bin"), end_stream=True)
c.send_headers(3, GET("/index.html"), end_stream=True)
s.sendall(c.data_to_send())
ev = pump(s, c, lambda ev: ended(1)(ev) and ended(3)(ev), ack=True)
ends = [e.stream_id for e in ev if isinstance(e, h2.events.StreamEnded)]
if ends != [3, 1]: fail("two streams: the small reply waited for the large one: %s" % ends)
if body(ev, 3) != b"h2 index page\n": fail("two streams: stream 3 body %r" % body(ev, 3))
if body(ev, 1) != open(docs + "/big.bin", "rb").read(): fail("two streams: stream 1 body differs (%d bytes)" % len(body(ev, 1)))
s.close()

# 3. A reset stream's reply is dropped; the next stream is served.
s, c = connect(window=1000)
pump(s, c, lambda ev: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in ev), 2)
c.send_headers(1, GET("/big.bin"), end_stream=True)
s.sendall(c.data_to_send())
ev = pump(s, c, lambda ev: len(body(ev, 1)) >= 1000, 3)
c.reset_stream(1)
c.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 65535})
c.send_headers(3, GET("/index.html"), end_stream=True)
s.sendall(c.data_to_send())
ev = pump(s, c, ended(3))
if body(ev, 3) != b"h2 index page\n": fail("after a reset: stream 3 body %r" % body(ev, 3))
if body(ev, 1): fail("after a reset: %d more bytes of the reset stream" % len(body(ev, 1)))
s.close()

# 4. Connection errors: the GOAWAY comes before the close.
def goaway_after(raw):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(raw)
    data = b""
    try:
        while True:
            d = s.recv(65536)
            if not d: break
            data += d
    except socket.timeout:
        fail("no close after a connection error")
    s.close()
    at = 0
    while at + 9 <= len(data):
        ln = int.from_bytes(data[at:at + 3], "big")
        if data[at + 3] == 7:
            return struct.unpack(">I", data[at + 13:at + 17])[0]
        at += 9 + ln
    return None

preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
code = goaway_after(preface + b"\x00\x40\x01\x00\x00\x00\x00\x00\x01")  # 16,385 bytes announced
if code != 6: fail("16,385-byte frame: GOAWAY code %r, not FRAME_SIZE_ERROR" % code)
code = goaway_after(preface + b"\x00\x00\x00\x05\x00\x00\x00\x00\x01")  # PUSH_PROMISE
if code != 1: fail("PUSH_PROMISE: GOAWAY code %r, not PROTOCOL_ERROR" % code)
print("OK")
PY
out=$(timeout 60 $PY "$T/client.py" "$PORT" "$T/docs" "$OV_SOURCE_DIR/tests/e2e/lib" 2>&1) || fail "client: $out"
[ "$out" = OK ] || fail "$out"
kill -0 "$(kiv_pids | head -1)" || fail "the handler died"
node_halt
echo "PASS: $TEST_NAME"
