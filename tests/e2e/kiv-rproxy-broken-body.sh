#!/usr/bin/env bash
# A back end whose response breaks after its head went to the client (closed mid-body of a
# length or of chunks, or a malformed chunk): over HTTP/2 only that stream ends, with
# RST_STREAM INTERNAL_ERROR, and the next stream on the connection gets its whole answer; over
# HTTP/1 the client connection is closed, never held open. Either way the upstream connection
# the broken body came on is closed, never put back in the pool.
TEST_NAME="reverse proxy response body broken after its head"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
PY=/usr/bin/python3
$PY -c 'import h2' 2> /dev/null || fail "python3-h2 is not installed"
command -v curl > /dev/null || fail "curl is not installed"

RAW=$T/raw
mkdir -p "$RAW"
# The bytes are given with escapes, which %b turns into the bytes themselves. A name holding
# "+" is sent in pieces cut at "<pause>", one second apart: the head and the first bytes reach
# the client before the body breaks.
put() { printf '%b' "$2" > "$RAW/$1"; }
put ping 'HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n'
put ok 'HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok'
put cut+length 'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789<pause>'
put cut+chunks 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n<pause>'
put bad+chunk 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n<pause>zz\r\nmore\r\n0\r\n\r\n'
touch "$RAW/cut+length.close" "$RAW/cut+chunks.close"
# bad+chunk leaves its connection open: only the proxy can close it.
CASES="cut+length cut+chunks bad+chunk"

UP=$(free_ports 1) || fail "no free port"
ULOG=$T/upstream.log
python3 "$OV_SOURCE_DIR/tests/e2e/stubs/raw_upstream.py" "$UP" "$RAW" "$ULOG" &
wait_until 50 "ss -ltn '( sport = :$UP )' | grep -q $UP" || fail "the raw back end did not start"

NODE_EXTRA='TimeOut = 10, Http2Flag = Y,'
NODE_SECTIONS="*REVERSE_PROXY
raw         PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\",
            MinPersistentServerConnections = 1,
            MaxPersistentServerConnections = 4,
            PersistentServerCheckUrl = \"/svc/ping\",
            PersistentServerCheckTime = 300,
            PersistentServerTimeout = 300"
node_config 1
node_boot
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL=http://127.0.0.1:$PORT/p
conns_of() { grep " GET /svc/$1 " "$ULOG" | cut -d' ' -f1; }
# Every connection that carried bad+chunk was closed by the proxy (the back end logs the close;
# the other cases close their connections themselves).
upstreams_closed() {
  local n
  for n in $(conns_of "$1"); do
    wait_until 20 "grep -q '^$n CLOSED' '$ULOG'" || return 1
  done
}

# HTTP/1.1: the client has the head and the first bytes, then its connection ends; curl says the
# transfer was cut (18), not that it waited out its time-out (28) or got a whole answer (0).
for case in $CASES; do
  curl -s -o "$T/h1.body" -m 8 "$URL/$case"
  rc=$?
  [ "$rc" = 18 ] || fail "HTTP/1.1 $case: curl exit $rc, want 18 (transfer cut by the close)"
  grep -q 0123456789 "$T/h1.body" || fail "HTTP/1.1 $case: the bytes before the break were lost: $(od -c "$T/h1.body" | head -5)"
  [ "$(curl -s -m 10 "$URL/ok")" = ok ] || fail "HTTP/1.1: the route after $case"
done
upstreams_closed bad+chunk || fail "HTTP/1.1: the upstream connection of the malformed chunk was kept: $(cat "$ULOG")"

cat > "$T/client.py" <<'PY'
import sys
import h2.events

port, lib, cases = int(sys.argv[1]), sys.argv[2], sys.argv[3].split()
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, lib)
from h2_client import GET, body, connect, ended
import h2_client
failed = []

def pump(s, c, until, limit, ack=False):
    try:
        return h2_client.pump(s, c, until, limit, ack)
    except ConnectionResetError:
        return ["closed"]

def heads(ev, sid):
    return [e for e in ev if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid]

def reset_code(ev, sid):
    codes = [e.error_code for e in ev if isinstance(e, h2.events.StreamReset) and e.stream_id == sid]
    return codes[0] if codes else None

for case in cases:
    s, c = connect(port)
    c.send_headers(1, GET("/p/" + case), end_stream=True)
    s.sendall(c.data_to_send())
    ev = pump(s, c, lambda ev: bool(heads(ev, 1)) or reset_code(ev, 1) is not None, 5)
    # Stream 3 is opened while stream 1's body is still under way: it waits for stream 1 to end.
    c.send_headers(3, GET("/p/ok"), end_stream=True)
    s.sendall(c.data_to_send())
    ev += pump(s, c, ended(3), 8, ack=True)
    status = [dict(e.headers).get(":status") for e in heads(ev, 1)]
    if status != ["200"]: failed.append("%s: stream 1 heads %r, want one 200" % (case, status))
    if reset_code(ev, 1) != 2: failed.append("%s: stream 1 reset %r, want INTERNAL_ERROR" % (case, reset_code(ev, 1)))
    if ended(1)(ev): failed.append("%s: stream 1 ended as if whole (%r)" % (case, body(ev, 1)))
    if body(ev, 3) != b"ok" or not ended(3)(ev): failed.append("%s: stream 3 got %r" % (case, body(ev, 3)))
    if "closed" in ev or any(isinstance(e, h2.events.ConnectionTerminated) for e in ev):
        failed.append("%s: the connection was ended" % case)
    s.close()

print("OK" if not failed else "FAIL " + "; ".join(failed))
PY
out=$(timeout 90 $PY "$T/client.py" "$PORT" "$OV_SOURCE_DIR/tests/e2e/lib" "$CASES" 2>&1) || fail "client: $out"
[ "$out" = OK ] || fail "HTTP/2: $out"
upstreams_closed bad+chunk || fail "HTTP/2: the upstream connection of the malformed chunk was kept: $(cat "$ULOG")"
[ "$(curl -s -m 10 "$URL/ok")" = ok ] || fail "the route after the broken bodies"
kill -0 "$(kiv_pids | head -1)" || fail "the handler died"
node_halt
echo "PASS: $TEST_NAME"
