#!/usr/bin/env bash
# The clocks of a request head against clients that keep a connection busy: blank lines sent now
# and then before a request line do not restart RequestHeaderTimeOut (the client gets its 408);
# a first request head that trickles in past InitialConnectionTimeout is served; and a first
# request whose head is complete is no longer subject to InitialConnectionTimeout while a slow
# back end answers it (TimeOut governs it then), nor is an HTTP/2 first request whose body is
# still coming.
TEST_NAME="request head clocks against slow clients"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

upstream_start
PY=/usr/bin/python3
$PY -c 'import h2' 2> /dev/null || fail "python3-h2 is not installed"
NODE_EXTRA='ErrorLog = "errlog", InitialConnectionTimeout = 2, RequestHeaderTimeOut = 6, TimeOut = 10,
            CliChkIntval = 1, Http2Flag = Y,'
NODE_SECTIONS="*LOGGING
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\"

*REVERSE_PROXY
up          PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\""
mkdir -p "$T/docs/dir"
echo "index" > "$T/docs/dir/index.html"
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

# paced INTERVAL LIMIT PIECE...: sends each PIECE (escapes decoded) INTERVAL seconds apart, the
# last one repeated until LIMIT seconds have passed or the node closes; prints the first line the
# node sent ("-" for none), whether it closed, and the seconds until then.
paced() {
  python3 - "$PORT" "$@" <<'PY'
import select, socket, sys, time
port, interval, limit = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
pieces = [p.encode().decode("unicode_escape").encode("latin-1") for p in sys.argv[4:]]
s = socket.create_connection(("127.0.0.1", port), timeout=5)
start = time.time()
got, closed, i = b"", False, 0
next_send = start
while time.time() - start < limit and not closed:
    now = time.time()
    if now >= next_send:
        try:
            s.sendall(pieces[min(i, len(pieces) - 1)])
        except OSError:
            closed = True
            break
        i += 1
        next_send = now + interval
    r, _, _ = select.select([s], [], [], max(0.0, min(next_send - time.time(), 0.2)))
    if r:
        try:
            b = s.recv(65536)
        except OSError:
            b = b""
        if not b:
            closed = True
        got += b
first = got.split(b"\r\n", 1)[0].decode("latin-1") if got else "-"
print("%s|%s|%.1f" % (first, "closed" if closed else "open", time.time() - start))
PY
}

# Blank lines every half second: the header clock started with the first of them.
paced 0.5 16 '\r\n' > "$T/blank" &
BPID=$!
# A complete head at once for a back end that never answers: the initial time-out is over.
paced 20 14 'GET /p/stall HTTP/1.1\r\nHost: x\r\n\r\n' > "$T/stall" &
SPID=$!
# A first head that takes three seconds, past InitialConnectionTimeout, within RequestHeaderTimeOut.
paced 1 8 'GET /dir/ HTTP/1.1\r\n' 'Host: x\r\n' 'X-A: 1\r\n' 'X-B: 2\r\n\r\n' > "$T/trickle" &
TPID=$!
# An HTTP/2 first request whose body comes a byte a second, past InitialConnectionTimeout.
$PY - "$PORT" > "$T/h2" <<'PY' &
import socket, sys, time
import h2.config, h2.connection, h2.events
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
c.initiate_connection()
c.send_headers(1, [(":method", "POST"), (":path", "/dir/none"), (":scheme", "http"), (":authority", "x"),
                   ("content-length", "4")])
s.sendall(c.data_to_send())
start, status, closed = time.time(), None, False
def pump(until):
    global status, closed
    s.settimeout(0.2)
    while time.time() < until and status is None and not closed:
        try:
            d = s.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            d = b""
        if not d:
            closed = True
            break
        for ev in c.receive_data(d):
            if isinstance(ev, h2.events.ResponseReceived):
                status = dict(ev.headers).get(":status")
        s.sendall(c.data_to_send())
for i in range(4):
    pump(time.time() + 1)
    if closed:
        break
    try:
        c.send_data(1, b"x", end_stream=(i == 3))
        s.sendall(c.data_to_send())
    except OSError:
        closed = True
pump(time.time() + 6)
print("%s|%s|%.1f" % (status or "-", "closed" if closed else "open", time.time() - start))
PY
HPID=$!
wait "$BPID" "$SPID" "$TPID" "$HPID"

IFS='|' read -r first state took < "$T/blank"
[ "$first" = "HTTP/1.1 408 Request Time-out" ] && [ "$state" = closed ] ||
  fail "blank lines now and then: want 408 and the close, got '$first' $state after $took s"
awk -v t="$took" 'BEGIN { exit !(t > 4 && t <= 10) }' || fail "blank lines: RequestHeaderTimeOut 6 closed after $took s"

IFS='|' read -r first state took < "$T/stall"
awk -v t="$took" 'BEGIN { exit !(t >= 6) }' ||
  fail "a complete first head waiting on its back end was cut after $took s ($first, $state)"

IFS='|' read -r first state took < "$T/trickle"
[ "$first" = "HTTP/1.1 200 OK" ] || fail "a first head trickling in past InitialConnectionTimeout: got '$first' $state after $took s"

IFS='|' read -r first state took < "$T/h2"
[ "$first" = 405 ] || [ "$first" = 404 ] ||
  fail "an HTTP/2 first request trickling in past InitialConnectionTimeout: got '$first' $state after $took s"

node_halt
grep -q "\[ERR-00128\]" "$T"/log/error*.log 2>/dev/null ||
  fail "no ERR-00128 in the error log: $(cat "$T"/log/error*.log 2>/dev/null | tail -5)"
kill "$UPID"
wait "$UPID" 2> /dev/null
node_check_clean
echo "PASS: $TEST_NAME"
