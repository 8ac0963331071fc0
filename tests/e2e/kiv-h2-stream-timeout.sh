#!/usr/bin/env bash
# Each HTTP/2 stream is judged by TimeOut on its own: on one connection, streams waiting on a
# back end slower than TimeOut end at their limit (an error reply, or a reset once their reply
# began), while a static stream opened beside them is answered at once and the connection goes
# on serving new streams.
TEST_NAME="HTTP/2 streams judged by TimeOut each"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/h2_node.bash"
PY=/usr/bin/python3
$PY -c 'import h2' 2> /dev/null || fail "python3-h2 is not installed"
upstream_start

H2_NODE_EXTRA='TimeOut = 2,'
H2_SECTIONS="*REVERSE_PROXY
up          PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\""
mkdir -p "$T/docs"
echo "static page" > "$T/docs/s.txt"
h2_node_up

cat > "$T/client.py" <<'PY'
import sys, time
sys.dont_write_bytecode = True  # nothing written into the source tree
port, lib = int(sys.argv[1]), sys.argv[2]
sys.path.insert(0, lib)
import h2.events
from h2_client import GET, body, connect, ended, pump

def fail(msg):
    print("FAIL " + msg)
    sys.exit(0)
def closed(sid):
    return lambda ev: any(isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and e.stream_id == sid for e in ev)

s, c = connect(port)
for sid in (1, 3, 5): c.send_headers(sid, GET("/p/sleep/8"), end_stream=True)
c.send_headers(7, GET("/s.txt"), end_stream=True)
s.sendall(c.data_to_send())
t0 = time.time()
ev = pump(s, c, ended(7), 3, ack=True)
if body(ev, 7) != b"static page\n": fail("the static stream beside slow ones: %r" % body(ev, 7))
ev += pump(s, c, lambda ev: all(closed(x)(ev) for x in (1, 3, 5)), 7, ack=True)
took = time.time() - t0
for sid in (1, 3, 5):
    if not closed(sid)(ev): fail("stream %d still open after %.1f s, past TimeOut" % (sid, took))
    if body(ev, sid) == b"slept 8": fail("stream %d waited for its back end past TimeOut" % sid)
if took >= 7 or took < 1.5: fail("the slow streams ended after %.1f s, not at TimeOut" % took)
c.send_headers(9, GET("/s.txt"), end_stream=True)
s.sendall(c.data_to_send())
ev = pump(s, c, ended(9), 3, ack=True)
if body(ev, 9) != b"static page\n": fail("the connection did not go on after the time-outs")
print("PASS slow streams ended after %.1f s" % took)
PY

out=$($PY "$T/client.py" "$PORT" "$OV_SOURCE_DIR/tests/e2e/lib" 2>&1)
echo "$out"
grep -q '^PASS' <<< "$out" || fail "$out"
node_halt
kill "$UPID" 2> /dev/null
wait 2> /dev/null
node_check_clean
echo "PASS: $TEST_NAME"
