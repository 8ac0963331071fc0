#!/usr/bin/env bash
# What an HTTP/2 request may carry, by hand-made frames through a reverse-proxy route: trailers
# after the body end the request (with or without a content-length) and the back end gets the
# body whole; trailers without END_STREAM, and a host field naming another authority than
# :authority, reset that stream only; a body past LimitRequestBody, or a content-length beyond
# it, is answered 413 and never reaches the back end whole (a body without a length streams, so
# its head may); a field name that is no token resets that stream and is never proxied; the
# connection serves on after each.
TEST_NAME="HTTP/2 trailers, host against :authority, body limit, field names"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
PY=/usr/bin/python3
$PY -c 'import h2, hpack' 2> /dev/null || skip "python3-h2 is not installed"

upstream_start body_upstream.py
mkdir -p "$T/docs"
echo "index" > "$T/docs/index.html"
NODE_EXTRA='Http2Flag = Y,
            Method = "GET,HEAD,POST",
            LimitRequestBody = 1000,'
proxy_node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

cat > "$T/client.py" <<'PY'
import hashlib, sys
import h2.events

port, lib = int(sys.argv[1]), sys.argv[2]
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, lib)
from h2_client import GET, body, connect, frame, pump

failed = []
s, c = connect(port)
c.config.validate_outbound_headers = False  # the malformed requests are the point
POST = lambda p: [(":method", "POST"), (":scheme", "http"), (":path", p), (":authority", "127.0.0.1")]

def outcome(sid, limit=8.0):
    """('reset', code) or ('reply', status, body) of stream sid; ('none',) when nothing came."""
    ev = pump(s, c, lambda ev: any(isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and e.stream_id == sid
                                   for e in ev) or "closed" in ev, limit)
    if "closed" in ev or any(isinstance(e, h2.events.ConnectionTerminated) for e in ev):
        return ("connection ended",)
    # A whole reply counts as the outcome even when a RST_STREAM NO_ERROR follows it (the server
    # asks the client to stop sending a body it no longer needs).
    status = [dict(e.headers).get(":status") for e in ev if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid]
    if status and any(isinstance(e, h2.events.StreamEnded) and e.stream_id == sid for e in ev):
        return ("reply", status[0], body(ev, sid))
    for e in ev:
        if isinstance(e, h2.events.StreamReset) and e.stream_id == sid:
            return ("reset", int(e.error_code))
    return ("none",)

def expect(name, got, want):
    if got != want:
        failed.append("%s: %r, want %r" % (name, got, want))

def digest(b):
    return ("%d %s" % (len(b), hashlib.sha256(b).hexdigest())).encode()

# Trailers after the body, without and with a content-length.
c.send_headers(1, POST("/p/t1"))
c.send_data(1, b"hello")
c.send_headers(1, [("x-checksum", "abc")], end_stream=True)
s.sendall(c.data_to_send())
expect("trailers", outcome(1), ("reply", "200", digest(b"hello")))
c.send_headers(3, POST("/p/t2") + [("content-length", "5")])
c.send_data(3, b"hel")
c.send_data(3, b"lo")
c.send_headers(3, [("x-checksum", "abc"), ("x-other", "two")], end_stream=True)
s.sendall(c.data_to_send())
expect("trailers after a content-length body", outcome(3), ("reply", "200", digest(b"hello")))

# Trailers that do not end the stream: a malformed request, that stream only.
c.send_headers(5, POST("/p/t3"))
c.send_data(5, b"x")
s.sendall(c.data_to_send() + frame(1, 0x4, 5, c.encoder.encode([("x-checksum", "abc")])))
expect("trailers without END_STREAM", outcome(5), ("reset", 1))

# host naming another authority than :authority.
c.send_headers(7, GET("/index.html") + [("host", "other.test")], end_stream=True)
s.sendall(c.data_to_send())
expect("host against :authority", outcome(7), ("reset", 1))
c.send_headers(9, GET("/index.html") + [("host", "127.0.0.1")], end_stream=True)
s.sendall(c.data_to_send())
expect("the same host beside :authority", outcome(9), ("reply", "200", b"index\n"))

# LimitRequestBody 1000: a body that passes it, and a content-length beyond it.
c.send_headers(11, POST("/p/big1"))
c.send_data(11, b"a" * 1200)
s.sendall(c.data_to_send())
got = outcome(11)
expect("body past the limit", got[:2], ("reply", "413"))
c.send_headers(13, POST("/p/big2") + [("content-length", "5000")])
s.sendall(c.data_to_send())
got = outcome(13)
expect("content-length past the limit", got[:2], ("reply", "413"))

# A field name with a byte outside the token set: malformed, that stream only, never proxied;
# the names clients send every day pass.
for sid, name in ((15, "a(b"), (17, "a/b"), (19, 'a"b')):
    c.send_headers(sid, GET("/p/badname") + [(name, "1")], end_stream=True)
    s.sendall(c.data_to_send())
    expect("field name %s" % name, outcome(sid), ("reset", 1))
c.send_headers(21, GET("/p/goodname") + [("x-forwarded-for", "203.0.113.5"), ("accept-encoding", "gzip"),
                                         ("x_under", "1"), ("!#$%&'*+-.^_`|~", "1")], end_stream=True)
s.sendall(c.data_to_send())
expect("token field names", outcome(21)[:2], ("reply", "200"))
c.send_headers(23, GET("/index.html"), end_stream=True)
s.sendall(c.data_to_send())
expect("the connection after them", outcome(23), ("reply", "200", b"index\n"))
print("\n".join(failed) if failed else "ok")
PY
out=$(timeout 90 $PY "$T/client.py" "$PORT" "$OV_SOURCE_DIR/tests/e2e/lib" 2>&1) || fail "client: $out"
[ "$out" = ok ] || fail "$out"
grep -q "/svc/big2\|/svc/badname" "$ULOG" && fail "a refused request reached the back end: $(tr '\n' '|' < "$ULOG")"
# A body without a length streams upstream as it comes, so its head may have gone before the
# fault showed: the back end never gets it whole, and its upstream connection closes.
for p in t3 big1; do
  grep -q "BODY /svc/$p " "$ULOG" && fail "a refused body reached the back end whole: $(tr '\n' '|' < "$ULOG")"
  c=$(grep " HEAD POST /svc/$p " "$ULOG" | cut -d' ' -f1)
  [ -z "$c" ] || wait_until 20 "grep -q '^$c CLOSED' '$ULOG'" || fail "refused $p left its upstream open: $(grep "^$c " "$ULOG")"
done
node_halt
grep -h -A8 "ERROR: AddressSanitizer\|runtime error" "$T"/log/* "$T"/*.out 2> /dev/null | head -20 | grep . && fail "sanitizer report"
echo "PASS: $TEST_NAME"
