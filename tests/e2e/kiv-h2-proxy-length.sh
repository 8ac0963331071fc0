#!/usr/bin/env bash
# An HTTP/2 request whose content-length disagrees with the DATA it carries is refused with
# RST_STREAM PROTOCOL_ERROR before a reverse-proxied back end waits for a body that never comes:
# a length on a stream ended by its HEADERS never goes upstream, a body shorter than its length
# closes the upstream connection it started on, DATA past the length never reaches the back end
# (there it would be a request of its own), and the route serves the next client at once.
TEST_NAME="HTTP/2 content-length against DATA through the reverse proxy"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
PY=/usr/bin/python3
$PY -c 'import h2' 2> /dev/null || fail "python3-h2 is not installed"
command -v curl > /dev/null || fail "curl is not installed"

upstream_start body_upstream.py

NODE_EXTRA='Http2Flag = Y,'
proxy_node_boot
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

cat > "$T/client.py" <<'PY'
import socket, sys, time
import h2.config, h2.connection, h2.events

port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port), timeout=5)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                                         validate_outbound_headers=False))
c.initiate_connection()
s.sendall(c.data_to_send())
POST = lambda p, n: [(":method", "POST"), (":scheme", "http"), (":path", p), (":authority", "127.0.0.1"),
                     ("content-length", str(n))]
# Stream 1: a length of 5 on a stream its HEADERS end. Stream 3: a length of 10, 3 bytes sent.
c.send_headers(1, POST("/p/nobody", 5), end_stream=True)
c.send_headers(3, POST("/p/short", 10))
s.sendall(c.data_to_send())
time.sleep(0.5)
s.sendall(b"\x00\x00\x03\x00\x01\x00\x00\x00\x03abc")  # DATA, END_STREAM, stream 3
resets = {}

def collect(count):
    """RST_STREAM codes by stream until count streams were reset (or 10 s pass)."""
    end = time.time() + 10
    while time.time() < end and len(resets) < count:
        try:
            got = s.recv(65536)
        except socket.timeout:
            break
        if not got:
            break
        try:
            events = c.receive_data(got)
        except Exception:
            events = []
        for e in events:
            if isinstance(e, h2.events.StreamReset):
                resets[e.stream_id] = e.error_code

collect(2)
# Streams 5 and 7: a length of 1 and more DATA, whose excess is an HTTP/1 request of its own;
# in one frame, and after a first frame that reached the length.
SMUGGLED = b"GET /svc/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
def data(sid, flags, payload):
    return len(payload).to_bytes(3, "big") + bytes([0, flags]) + sid.to_bytes(4, "big") + payload
c.send_headers(5, POST("/p/over1", 1))
c.send_headers(7, POST("/p/over2", 1))
s.sendall(c.data_to_send() + data(5, 1, b"x" + SMUGGLED) + data(7, 0, b"x"))
time.sleep(0.5)
s.sendall(data(7, 1, SMUGGLED))
collect(4)
print(resets.get(1), resets.get(3), resets.get(5), resets.get(7))
PY
out=$(timeout 30 $PY "$T/client.py" "$PORT" 2>&1) || fail "client: $out"
[ "$out" = "1 1 1 1" ] || fail "RST_STREAM codes of the four streams: $out (want PROTOCOL_ERROR for each)"
grep -q "smuggled" "$ULOG" && fail "bytes past the content-length reached the back end as a request: $(cat "$ULOG")"
grep -q "HEAD POST /svc/nobody " "$ULOG" && fail "a content-length without body went upstream: $(cat "$ULOG")"
c=$(grep " HEAD POST /svc/short " "$ULOG" | cut -d' ' -f1)
if [ -n "$c" ]; then
  wait_until 20 "grep -q '^$c CLOSED' '$ULOG'" || fail "the short body left its upstream connection open: $(grep "^$c " "$ULOG")"
fi
got=$(curl -s -m 10 --http2-prior-knowledge --data-binary 'abc' "http://127.0.0.1:$PORT/p/next")
[ "$got" = "3 $(printf abc | sha256sum | cut -d' ' -f1)" ] || fail "the next upload on the route: '$got'"
node_halt
echo "PASS: $TEST_NAME"
