#!/usr/bin/env bash
# Uploads through the reverse proxy over HTTP/2 on TLS, each body larger than the stream window the
# node grants (so the client waits for its WINDOW_UPDATEs): the back end receives every body byte
# for byte, with a length and without one, one upload at a time and two interleaved on one
# connection. An upload the client abandons in the middle of its body (its stream reset, or its
# connection closed) never reaches the back end as a whole request: the upstream connection it
# started on is closed, and the route and the client's connection serve the next upload at once.
TEST_NAME="proxied HTTP/2 uploads over TLS"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
PY=/usr/bin/python3
$PY -c 'import h2, hpack' 2> /dev/null || skip "python3-h2 is not installed"
command -v openssl > /dev/null || skip "openssl is not installed"

upstream_start body_upstream.py
H2_SECTIONS="*REVERSE_PROXY
up          PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\""
source "$OV_SOURCE_DIR/tests/e2e/lib/h2_node.bash"
h2_node_up
KPID=$(kiv_pids | head -1)
fail_context() { echo "back end log:"; tail -20 "$ULOG"; }

cat > "$T/client.py" <<'PY'
import hashlib, os, sys
sys.dont_write_bytecode = True  # nothing written into the source tree
port, lib, what = int(sys.argv[1]), sys.argv[2], sys.argv[3]
sys.path.insert(0, lib)
import h2.events, h2.exceptions
from h2_client import GET, body, connect, ended, pump

failed = []
def fail(msg):
    failed.append(msg)

def POST(path, n=None):
    h = [(":method", "POST")] + GET(path, "https")[1:]
    return h + ([("content-length", str(n))] if n is not None else [])

def ready():
    s, c = connect(port, tls=True)
    settled = lambda ev: any(isinstance(e, h2.events.SettingsAcknowledged) for e in ev) and \
        any(isinstance(e, h2.events.RemoteSettingsChanged) for e in ev)
    if not settled(pump(s, c, settled, 5, ack=True)):
        raise OSError("no SETTINGS exchange")
    return s, c

def send_some(s, c, sid, data, upto, ev):
    """Sends data[:upto] as the windows allow; the events met on the way join ev. The bytes sent."""
    sent = 0
    while sent < upto:
        room = min(c.local_flow_control_window(sid), c.max_outbound_frame_size, upto - sent)
        if room <= 0:
            ev += pump(s, c, lambda e: c.local_flow_control_window(sid) > 0 or "closed" in e, 10, ack=True)
            if c.local_flow_control_window(sid) <= 0:
                raise OSError("stream %d: the window stayed shut after %d of %d bytes" % (sid, sent, len(data)))
            continue
        c.send_data(sid, data[sent:sent + room])
        s.sendall(c.data_to_send())
        sent += room
    return sent

def want(data):
    return "%d %s" % (len(data), hashlib.sha256(data).hexdigest())

def check(ev, sid, name, data):
    """The back end's answer on stream sid: the length and digest of what it received."""
    status = [dict(e.headers).get(":status") for e in ev if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid]
    text = body(ev, sid).decode("latin-1")
    if status != ["200"] or text != want(data):
        fail("%s: status %s, back end saw %r, want %r" % (name, status, text, want(data)))

def finish(s, c, sids, ev):
    for sid in sids:
        c.end_stream(sid)
    s.sendall(c.data_to_send())
    ev += pump(s, c, lambda e: all(ended(sid)(e) for sid in sids) or "closed" in e, 20, ack=True)

def upload(s, c, sid, path, data, with_length=True):
    """One whole upload on stream sid, checked; its events."""
    c.send_headers(sid, POST(path, len(data) if with_length else None))
    s.sendall(c.data_to_send())
    ev = []
    send_some(s, c, sid, data, len(data), ev)
    finish(s, c, [sid], ev)
    check(ev, sid, "%s (%d bytes, length %s)" % (path, len(data), with_length), data)
    return ev

if what == "uploads":
    s, c = ready()
    window = c.remote_settings.initial_window_size
    # Table: path, size, whether the request says its length. Every size is past the stream window
    # the node grants, and the largest past the connection's too.
    rows = [("/p/cl-window-plus-one", window + 1, True), ("/p/cl-big", 4 * window + 12345, True),
            ("/p/nolength", 3 * window + 7, False), ("/p/cl-mb", 1048583, True)]
    for k, (path, n, with_length) in enumerate(rows):
        if n <= window: fail("%s: %d bytes is not past the stream window %d" % (path, n, window))
        upload(s, c, 1 + 2 * k, path, os.urandom(n), with_length)
    # Two uploads interleaved on one connection, half a window of each in turn.
    datas = {21: ("/p/left", os.urandom(3 * window + 1)), 23: ("/p/right", os.urandom(2 * window + 3))}
    for sid, (path, data) in datas.items():
        c.send_headers(sid, POST(path, len(data)))
    s.sendall(c.data_to_send())
    ev, done = [], {sid: 0 for sid in datas}
    while any(done[sid] < len(datas[sid][1]) for sid in datas):
        for sid, (path, data) in datas.items():
            step = min(len(data) - done[sid], window // 2)
            if step > 0:
                done[sid] += send_some(s, c, sid, data[done[sid]:], step, ev)
    finish(s, c, list(datas), ev)
    for sid, (path, data) in datas.items():
        check(ev, sid, "interleaved " + path, data)
    s.close()
elif what == "abandon":
    # A stream reset in the middle of its body, then the next upload on the same connection.
    total = 1048583
    data = os.urandom(total)
    s, c = ready()
    window = c.remote_settings.initial_window_size
    c.send_headers(1, POST("/p/abandoned-reset", total))
    s.sendall(c.data_to_send())
    ev = []
    send_some(s, c, 1, data, min(window, total) // 2, ev)
    ev += pump(s, c, lambda e: False, 0.5, ack=True)
    c.reset_stream(1, error_code=8)
    s.sendall(c.data_to_send())
    ev += upload(s, c, 3, "/p/after-reset", os.urandom(2 * window + 5))
    if any(isinstance(e, h2.events.ConnectionTerminated) for e in ev) or "closed" in ev:
        fail("a reset upload ended the client's connection")
    s.close()
    # A connection closed in the middle of a body.
    s, c = ready()
    c.send_headers(1, POST("/p/abandoned-close", total))
    s.sendall(c.data_to_send())
    send_some(s, c, 1, data, min(window, total) // 2, [])
    pump(s, c, lambda e: False, 0.5, ack=True)
    s.close()
else:
    # One upload on a new connection: the route serves the next client.
    s, c = ready()
    upload(s, c, 1, "/p/" + what, os.urandom(c.remote_settings.initial_window_size + 99))
    s.close()

print("\n".join(failed) if failed else "ok")
PY
client() { timeout 120 $PY "$T/client.py" "$TLSPORT" "$OV_SOURCE_DIR/tests/e2e/lib" "$1" 2>&1; }

out=$(client uploads)
[ "$out" = ok ] || fail "uploads: $out"
for path in cl-window-plus-one cl-big nolength cl-mb left right; do
  grep -q " BODY /svc/$path " "$ULOG" || fail "the back end saw no whole body of /svc/$path"
done

out=$(client abandon)
[ "$out" = ok ] || fail "abandoned uploads: $out"
# Each abandoned upload's upstream connection is closed, and its body never completes there.
for path in abandoned-reset abandoned-close; do
  grep -q " BODY /svc/$path " "$ULOG" && fail "the back end took the abandoned /svc/$path as a whole body"
  conn=$(grep " HEAD POST /svc/$path " "$ULOG" | cut -d' ' -f1)
  # An upload abandoned before it went upstream leaves nothing there to close.
  [ -z "$conn" ] || wait_until 20 "grep -q '^$conn CLOSED' '$ULOG'" || fail "the upstream connection of /svc/$path stayed open"
done
out=$(client next)
[ "$out" = ok ] || fail "the upload after the abandoned ones: $out"
[ "$(kiv_pids | head -1)" = "$KPID" ] || fail "the handler was replaced (it died?)"
node_halt
echo "PASS: $TEST_NAME"
