#!/usr/bin/env bash
# HTTP/2 replies of several streams leave together: ten small GETs sent in one write on one
# connection (h2c and h2 over TLS) are all answered, each stream with its own file whole, and
# the handler writes the ten replies to that connection's socket in fewer writes than there are
# replies (the frames of the streams are gathered into one write), counted with strace: without
# it the replies are still checked, then the test reports a skip.
TEST_NAME="HTTP/2 replies of several streams gathered into few writes"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
PY=/usr/bin/python3
$PY -c 'import h2' 2> /dev/null || skip "python3-h2 is not installed"
command -v openssl > /dev/null || skip "openssl is not installed"
STRACE=$(command -v strace || true)
STRACEPID=
trap '[ -n "$STRACEPID" ] && kill "$STRACEPID" 2> /dev/null; cleanup' EXIT

mkdir -p "$T/docs"
for i in 0 1 2 3 4 5 6 7 8 9; do
  head -c 612 /dev/urandom > "$T/docs/s$i.bin"
done
source "$OV_SOURCE_DIR/tests/e2e/lib/h2_node.bash"
h2_node_up

cat > "$T/client.py" <<'PY'
import hashlib, sys
import h2.events

port, tls, docs, lib = int(sys.argv[1]), sys.argv[2] == "tls", sys.argv[3], sys.argv[4]
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, lib)
from h2_client import GET, connect, pump

s, c = connect(port, tls=tls)
ids = {}
for i in range(10):
    sid = c.get_next_available_stream_id()
    c.send_headers(sid, GET("/s%d.bin" % i, "https" if tls else "http"), end_stream=True)
    ids[sid] = i
s.sendall(c.data_to_send())  # the ten requests in one write
status, bodies, done = {}, {}, set()
def until(events):
    for e in events:
        if isinstance(e, h2.events.ResponseReceived):
            status[e.stream_id] = dict(e.headers).get(":status")
        elif isinstance(e, h2.events.DataReceived):
            bodies[e.stream_id] = bodies.get(e.stream_id, b"") + e.data
            c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        elif isinstance(e, h2.events.StreamEnded):
            done.add(e.stream_id)
    del events[:]
    s.sendall(c.data_to_send())
    return len(done) == 10
pump(s, c, until, limit=10)
bad = []
for sid, i in sorted(ids.items()):
    want = hashlib.sha256(open("%s/s%d.bin" % (docs, i), "rb").read()).hexdigest()
    got = hashlib.sha256(bodies.get(sid, b"")).hexdigest()
    if sid not in done or status.get(sid) != "200" or got != want:
        bad.append("stream %d (/s%d.bin): status %s, ended %s, %d bytes%s" % (
            sid, i, status.get(sid), sid in done, len(bodies.get(sid, b"")), "" if got == want else ", wrong body"))
print("; ".join(bad) if bad else "10 ok")
s.close()
PY

# The writes of the handler's threads on the socket that carried the replies: "calls bytes" of
# the descriptor that wrote the most bytes, from strace's record.
writes_of_busiest() {
  $PY - "$1" <<'PY'
import re, sys
calls, sent = {}, {}
for line in open(sys.argv[1]):
    m = re.match(r"\d+\s+(?:write|writev|sendmsg|sendto)\((\d+),.*= (\d+)$", line.rstrip())
    if m:
        calls[m.group(1)] = calls.get(m.group(1), 0) + 1
        sent[m.group(1)] = sent.get(m.group(1), 0) + int(m.group(2))
best = max(sent, key=sent.get) if sent else None
print(calls[best], sent[best]) if best else print(0, 0)
PY
}

HANDLER=$(kiv_pids | head -1)
[ -n "$HANDLER" ] || fail "no handler pid"
counted=0
for mode in clear tls; do
  port=$PORT
  [ $mode = tls ] && port=$TLSPORT
  # The first fetch reads the files; the measured one is answered as every later request is.
  got=$(timeout 30 $PY "$T/client.py" "$port" $mode "$T/docs" "$OV_SOURCE_DIR/tests/e2e/lib" 2>&1) ||
    fail "first ten streams ($mode): $got"
  [ "$got" = "10 ok" ] || fail "first ten streams ($mode): $got"
  if [ -n "$STRACE" ]; then
    out=$T/strace.$mode
    tids=()
    for t in /proc/"$HANDLER"/task/*; do tids+=(-p "${t##*/}"); done
    "$STRACE" -f -qq -e trace=write,writev,sendmsg,sendto -o "$out" "${tids[@]}" 2> "$T/strace.err" &
    STRACEPID=$!
    wait_until 10 '! grep -q "TracerPid:[[:space:]]*0$" /proc/"$HANDLER"/task/*/status' ||
      fail "strace did not attach: $(cat "$T/strace.err")"
  fi
  got=$(timeout 30 $PY "$T/client.py" "$port" $mode "$T/docs" "$OV_SOURCE_DIR/tests/e2e/lib" 2>&1) ||
    fail "ten streams ($mode): $got"
  [ "$got" = "10 ok" ] || fail "ten streams ($mode): $got"
  if [ -n "$STRACE" ]; then
    # strace writes a call once the thread that made it has gone on; the replies are out before.
    wait_until 10 'at_rest "$HANDLER"' || fail "the handler's threads did not come to rest under strace ($mode)"
    kill -INT "$STRACEPID" 2> /dev/null
    wait "$STRACEPID" 2> /dev/null
    STRACEPID=
    read -r calls bytes <<< "$(writes_of_busiest "$out")"
    [ "$bytes" -ge 6120 ] || fail "no socket of the handler carried the ten replies ($mode): $calls writes, $bytes bytes"
    [ "$calls" -lt 10 ] || fail "ten replies took $calls writes ($mode, $bytes bytes): $(grep -c . "$out") calls traced"
    echo "$mode: ten replies in $calls writes ($bytes bytes)"
    counted=1
  fi
done
node_halt
[ $counted = 1 ] || skip "strace is not installed: the replies are whole, their writes were not counted"
echo "PASS: $TEST_NAME"
