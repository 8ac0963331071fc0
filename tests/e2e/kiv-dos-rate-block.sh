#!/usr/bin/env bash
# Request-rate blocking judges every request, whatever protocol carries it: with DOSBlockSiteCount
# 3 a client's third request within the window is refused with 403 and "[ERR-00059]" in the error
# log, over HTTP/1.1 and over HTTP/2 alike (where only the refused stream ends, not the
# connection). A request whose body follows its head counts once, and a blocked address does not
# block another one.
TEST_NAME="request-rate blocking over HTTP/1 and HTTP/2"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
PY=/usr/bin/python3

NODE_EXTRA='DOSBlock = Y, DOSBlockPageCount = 0, DOSBlockSiteCount = 3, DOSBlockSiteInterval = 60,
            DOSBlockPeriod = 60, Http2Flag = Y, ErrorLog = "errlog",'
NODE_SECTIONS="*LOGGING
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\""
node_config 1
echo "index" > "$T/docs/index.html"
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

# HTTP/1.1 from 127.0.0.1: two requests pass, the third is refused.
codes=""
for _ in 1 2 3; do
  codes+="$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$PORT/index.html") "
done
[ "$codes" = "200 200 403 " ] || fail "HTTP/1.1 requests over the site count: $codes, expected 200 200 403"

$PY -c 'import h2, hpack' 2> /dev/null || { node_halt; node_check_clean; skip "python3-h2 is not installed"; }
# HTTP/2 from 127.0.0.2, three streams on one connection: the third is refused with 403 and the
# connection still serves; from 127.0.0.3 two requests whose one-byte body follows in its own
# DATA frame both pass (each counted once) and a third plain one is refused.
$PY - "$PORT" "$OV_SOURCE_DIR/tests/e2e/lib" <<'PY' || fail "HTTP/2 requests over the site count"
import sys
import h2.events

port, lib = int(sys.argv[1]), sys.argv[2]
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, lib)
from h2_client import GET, body, connect, ended, pump


def status(ev, sid):
    for e in ev:
        if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid:
            return dict(e.headers).get(":status")
    return "no reply (%r)" % [e for e in ev if not isinstance(e, h2.events.DataReceived)]


def run(source, streams):
    s, c = connect(port, source=source)
    got = []
    for sid, with_body in streams:
        if with_body:
            c.send_headers(sid, GET("/index.html") + [("content-length", "1")])
            s.sendall(c.data_to_send())
            c.send_data(sid, b"x", end_stream=True)
        else:
            c.send_headers(sid, GET("/index.html"), end_stream=True)
        s.sendall(c.data_to_send())
        ev = pump(s, c, ended(sid))
        if "closed" in ev or any(isinstance(e, h2.events.ConnectionTerminated) for e in ev):
            print("FAIL: %s stream %d ended the connection: %r" % (source, sid, ev))
            sys.exit(1)
        got.append(status(ev, sid))
    s.close()
    return got


got = run("127.0.0.2", [(1, False), (3, False), (5, False)])
if got != ["200", "200", "403"]:
    print("FAIL: HTTP/2 streams over the site count: %r, expected 200 200 403" % got)
    sys.exit(1)
got = run("127.0.0.3", [(1, True), (3, True), (5, False)])
if got != ["200", "200", "403"]:
    print("FAIL: HTTP/2 requests with a body after the head: %r, expected 200 200 403" % got)
    sys.exit(1)
PY

node_halt
# The manager buffers error-log records; they are on disk once it has stopped. One newly blocked
# address per client: 127.0.0.1, 127.0.0.2 and 127.0.0.3.
n=$(grep -c "\[ERR-00059\]" "$T"/log/error*.log 2> /dev/null)
[ "$n" = 3 ] || fail "ERR-00059 records: ${n:-0}, expected 3: $(tail -5 "$T"/log/error*.log 2> /dev/null)"
node_check_clean
echo "PASS: $TEST_NAME"
