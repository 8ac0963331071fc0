#!/usr/bin/env bash
# HTTP/2 over TLS with a client whose stream windows start small and open slowly: a large static
# file and a large proxied reply each arrive exactly, never past what the windows allowed, and
# complete; the stalled connection answers PING; streams asked for while one is stalled (the
# connection serves one stream at a time) are each served whole once their turn comes; a stream
# reset while it waits never completes and holds nothing up.
TEST_NAME="HTTP/2 over TLS: stalled stream windows opened slowly"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
PY=/usr/bin/python3
$PY -c 'import h2, hpack' 2> /dev/null || skip "python3-h2 is not installed"
for tool in curl openssl; do command -v $tool > /dev/null || skip "$tool is not installed"; done

upstream_start
H2_SECTIONS="*REVERSE_PROXY
up          PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\""
mkdir -p "$T/docs"
head -c 1048581 /dev/urandom > "$T/docs/big.bin"
head -c 700 /dev/urandom > "$T/docs/small.bin"
source "$OV_SOURCE_DIR/tests/e2e/lib/h2_node.bash"
h2_node_up
KPID=$(kiv_pids | head -1)

cat > "$T/client.py" <<'PY'
import hashlib, sys, time
sys.dont_write_bytecode = True  # nothing written into the source tree
port, docs, lib = int(sys.argv[1]), sys.argv[2], sys.argv[3]
sys.path.insert(0, lib)
import h2.events, h2.exceptions
from h2_client import GET, body, connect, ended, pump

failed = []
def fail(msg):
    failed.append(msg)

def page(n):
    """The back end's /page/N: the first N bytes of its numbered lines."""
    out, i = [], 0
    while sum(map(len, out)) < n:
        out.append("%08d engine text line of the page\n" % i)
        i += 1
    return "".join(out)[:n].encode()

def digest(b):
    return "%d bytes sha256 %s" % (len(b), hashlib.sha256(b).hexdigest()[:16])

WINDOW, STEP = 1000, 16384
big, small = open(docs + "/big.bin", "rb").read(), open(docs + "/small.bin", "rb").read()
s, c = connect(port, window=WINDOW, tls=True)
settled = lambda ev: any(isinstance(e, h2.events.SettingsAcknowledged) for e in ev)
if not settled(pump(s, c, settled, 5)):
    print("no SETTINGS acknowledgement")
    sys.exit(1)
# The connection's window is wide open: only the streams' windows hold the bodies back.
c.increment_flow_control_window(1 << 30)
s.sendall(c.data_to_send())
# Stream: (path, body). The large ones wait on their windows; the small ones fit the first window.
want = {1: ("/big.bin", big), 3: ("/p/page/300000", page(300000)), 5: ("/small.bin", small),
        7: ("/p/page/600", page(600))}
granted = {}
def ask(sid):
    c.send_headers(sid, GET(want[sid][0], "https"), end_stream=True)
    s.sendall(c.data_to_send())
    granted[sid] = WINDOW
for sid in sorted(want):
    ask(sid)
# The first window's worth comes, and then nothing more of that stream until its window opens.
ev = pump(s, c, lambda e: len(body(e, 1)) >= WINDOW, 10)
ev += pump(s, c, lambda e: False, 0.5)
if len(body(ev, 1)) != WINDOW: fail("/big.bin before any update: %d bytes for a window of %d" % (len(body(ev, 1)), WINDOW))
# The stalled connection still answers: a PING comes back while no window is open.
c.ping(b"stall-01")
s.sendall(c.data_to_send())
ev += pump(s, c, lambda e: any(isinstance(x, h2.events.PingAckReceived) for x in e), 5)
if not any(isinstance(e, h2.events.PingAckReceived) for e in ev): fail("no PING answer while the stream waits on its window")
# A stream asked for and reset while the others wait: it never completes, and holds nothing up.
c.send_headers(9, GET("/big.bin", "https"), end_stream=True)
s.sendall(c.data_to_send())
ev += pump(s, c, lambda e: False, 0.2)
c.reset_stream(9, error_code=8)
s.sendall(c.data_to_send())
# The windows open a step at a time, each step awaited before the next; more streams are asked
# for on the way.
more, end = 11, time.time() + 90
while time.time() < end and not all(ended(sid)(ev) for sid in want):
    for sid in want:
        if not ended(sid)(ev):
            c.increment_flow_control_window(STEP, stream_id=sid)
            granted[sid] += STEP
    s.sendall(c.data_to_send())
    ev += pump(s, c, lambda e: False, 0.05)
    for sid in want:
        if len(body(ev, sid)) > granted[sid]:
            fail("%s: %d bytes past a window of %d" % (want[sid][0], len(body(ev, sid)), granted[sid]))
    if more < 20 and not ended(1)(ev):
        want[more] = ("/small.bin", small) if more % 4 == 3 else ("/p/page/2000", page(2000))
        ask(more)
        more += 2
    if "closed" in ev or any(isinstance(e, h2.events.ConnectionTerminated) for e in ev):
        fail("the connection ended")
        break
for sid in sorted(want):
    path, b = want[sid]
    if not ended(sid)(ev) or body(ev, sid) != b:
        fail("stream %d %s: ended=%s, %s, want %s" % (sid, path, ended(sid)(ev), digest(body(ev, sid)), digest(b)))
if more < 13: fail("no stream was asked for while the first was stalled")
if ended(9)(ev): fail("the reset stream ended as a whole")
s.close()
print("\n".join(failed[:8]) if failed else "ok")
PY
out=$(timeout 150 $PY "$T/client.py" "$TLSPORT" "$T/docs" "$OV_SOURCE_DIR/tests/e2e/lib" 2>&1)
[ "$out" = ok ] || fail "$out"
[ "$(kiv_pids | head -1)" = "$KPID" ] || fail "the handler was replaced (it died?)"
# The route serves the next client once the slow one has gone.
got=$(curl -s -m 10 --http2 --cacert "$P/node.pem" "https://127.0.0.1:$TLSPORT/p/page/50") || fail "curl failed"
[ "$got" = "$(printf '%08d engine text line of the page\n' 0 1 | head -c 50)" ] ||
  fail "the next client on the route: '$got'"
node_halt
echo "PASS: $TEST_NAME"
