#!/usr/bin/env bash
# A back end's head the client must not get as it came: a status outside 100-599 is a bad
# gateway (502) to an HTTP/1.1 client and to an HTTP/2 one, whose connection goes on to serve its
# next stream and is never reset; a head whose lines end with a bare LF reaches an HTTP/1.1
# client with CR LF line ends.
TEST_NAME="reverse proxy status range and line ends of upstream heads"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
/usr/bin/python3 -c 'import h2' 2> /dev/null || skip "python3-h2 is not installed"

upstream_start record_upstream.py

NODE_EXTRA='Http2Flag = Y,'
proxy_node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
HANDLER=$(kiv_pids)
URL=http://127.0.0.1:$PORT/p

# HTTP/1.1: 502 for the status 600, and the connection serves the next request.
codes=$(curl -s -o /dev/null -o /dev/null -m 10 -w '%{http_code} ' "$URL/s600" "$URL/ok")
[ "$codes" = "502 200 " ] || fail "HTTP/1.1: status 600 then a plain request: $codes"

# Bare LF line ends come to the client as CR LF, every one.
python3 "$OV_E2E_HELPERS/raw_exchange.py" --timeout 5 "$PORT" \
  'GET /p/barelf HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n' > "$T/barelf.out"
grep -q '^HTTP/1.1 200 ' "$T/barelf.out" || fail "bare LF head: $(head -1 "$T/barelf.out")"
grep -q '^X-A: 1' "$T/barelf.out" || fail "bare LF head: a field was lost: $(cat -A "$T/barelf.out")"
python3 - "$T/barelf.out" << 'PY' || fail "a bare LF line end reached the client: $(cat -A "$T/barelf.out")"
import sys
data = open(sys.argv[1], "rb").read()
head = data.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n"
if b"\r\n\r\n" not in data or head.count(b"\n") != head.count(b"\r\n"):
    sys.exit(1)
PY

# HTTP/2: 502 on the stream, no reset of the connection; the next stream is answered.
python3 - "$PORT" "$OV_E2E_HELPERS" << 'PY' || fail "HTTP/2: status 600"
import sys
sys.path.insert(0, sys.argv[2])
import h2.events
from h2_client import GET, connect
import h2_client

s, c = connect(int(sys.argv[1]))
def exchange(path):
    sid = c.get_next_available_stream_id()
    c.send_headers(sid, GET(path), end_stream=True)
    s.sendall(c.data_to_send())
    status = None
    def done(ev):
        return any(isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and e.stream_id == sid for e in ev) \
            or any(e == "closed" or isinstance(e, h2.events.ConnectionTerminated) for e in ev)
    events = h2_client.pump(s, c, done, 10)
    if "closed" in events:
        print("the connection was closed")
        sys.exit(1)
    for e in events:
        if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid:
            status = dict(e.headers).get(":status")
        if isinstance(e, h2.events.ConnectionTerminated):
            print("connection ended: %r" % e)
            sys.exit(1)
        if isinstance(e, h2.events.StreamReset) and e.stream_id == sid:
            print("stream reset: %r" % e)
            sys.exit(1)
    return status
got = exchange("/p/s600")
if got != "502":
    print("status 600 reached the client as %r" % got)
    sys.exit(1)
got = exchange("/p/ok")
if got != "200":
    print("the next stream: %r" % got)
    sys.exit(1)
PY

[ "$(kiv_pids)" = "$HANDLER" ] || fail "the handler was restarted: $HANDLER, now $(kiv_pids)"
! mox_lines | grep -E -q 'AddressSanitizer|runtime error' || fail "a sanitizer report: $(mox_lines | grep -E -A5 'AddressSanitizer|runtime error' | head -20)"
node_halt
echo "PASS: $TEST_NAME"
