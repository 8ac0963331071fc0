#!/usr/bin/env bash
# HTTP/2 streams are served side by side (h2c and h2 over TLS): on one connection a proxied path
# answering after 3 s, a CGI program and a PHP page sleeping 3 s (php-fpm; left out with a note
# when it is not installed) and 20 static streams: every static reply ends before any slow one,
# well within their delay, and every slow one arrives whole after its delay. A second connection
# with 100 concurrent mixed streams gets 100 correct replies. RST_STREAM of a slow stream leaves
# the others answered, and the CGI server (one process) serves the next request. A stream held
# at its window holds back none of ten others. One access-log record per stream, with its own
# status.
TEST_NAME="HTTP/2 streams served side by side"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/h2_node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/fpm_env.bash"
PY=/usr/bin/python3
$PY -c 'import h2' 2> /dev/null || fail "python3-h2 is not installed"
cravel_link
# php-fpm keeps no mark of the test: it is ended by its pid, before the rest.
trap '[ -n "${FPMPID:-}" ] && kill "$FPMPID" 2> /dev/null; p=$(script_pids); [ -n "$p" ] && kill -9 $p 2> /dev/null; cleanup' EXIT
upstream_start

TEFA=$B/tefa/tefa
FPM=$(command -v php-fpm8.2 || command -v php-fpm || true)
PHP_SECTIONS=""
if [ -x "$TEFA" ] && [ -n "$FPM" ]; then
  ln -sf "$TEFA" "$T/bin/tefa"
  fpm_start "$FPM"
  PHP_SECTIONS="
*SVRGROUP
phpgrp      SvrType = PHP,
            PhpFpmAddress = \"127.0.0.1:$FPMPORT\"

*SERVER
phpsvr      SvgName = phpgrp,
            MinProc = 1,
            MaxProc = 1

*URI
fpmu        URI = \"/fpm/\",
            SvrType = PHP,
            SvrName = phpsvr,
            FCGI = Y"
else
  echo "NOTE: php-fpm or tefa is missing: the PHP streams are left out"
fi

H2_NODE_EXTRA='Logging = "nlog",'
NODE_MAXUSER=400
H2_SECTIONS="*LOGGING
nlog        FileName = \"$T/log/node.log\",
            Format = \"%r %s\"

*REVERSE_PROXY
up          PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\",
            MinPersistentServerConnections = 1,
            MaxPersistentServerConnections = 8,
            PersistentServerCheckUrl = \"/svc/ping\",
            PersistentServerCheckTime = 300,
            PersistentServerTimeout = 300

$(cgi_sections)
$PHP_SECTIONS"
mkdir -p "$T/docs/cgi-bin" "$T/docs/fpm"
cgi slow.cgi <<'SH'
#!/bin/sh
sleep 3
printf 'Content-Type: text/plain\r\n\r\ncgi slept\n'
SH
cgi fast.cgi <<'SH'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\ncgi ok\n'
SH
printf '<?php sleep(3); echo "php slept\\n";\n' > "$T/docs/fpm/slow.php"
chmod 755 "$T/docs/fpm/slow.php"
head -c 2700 /dev/urandom | base64 -w 0 | head -c 2700 > "$T/docs/s.txt"
head -c 40000 /dev/urandom > "$T/docs/f40k.bin"
h2_node_up
if [ -n "$PHP_SECTIONS" ]; then
  wait_until 20 '[ -n "$(own_pgrep "tefa .*-s phpsvr")" ]' || fail "stenk started no tefa"
fi
wait_until 20 '[ "$(curl -s "http://127.0.0.1:$PORT/cgi-bin/fast.cgi")" = "cgi ok" ]' || fail "the CGI server never answered"

cat > "$T/client.py" <<'PY'
import sys, time
sys.dont_write_bytecode = True  # nothing written into the source tree
port, tls, lib, docs, php = int(sys.argv[1]), sys.argv[2] == "tls", sys.argv[3], sys.argv[4], sys.argv[5] == "1"
sys.path.insert(0, lib)
import h2.events, h2.errors
from h2_client import GET, body, connect, ended, pump

scheme = "https" if tls else "http"
static = open(docs + "/s.txt", "rb").read()
def fail(msg):
    print("FAIL %s: %s" % ("h2" if tls else "h2c", msg))
    sys.exit(0)
def status(ev, sid):
    for e in ev:
        if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid:
            return dict(e.headers).get(":status")
    return None
def ends(ev):
    return {e.stream_id: t for e, t in ev if isinstance(e, h2.events.StreamEnded)}
def timed_pump(s, c, until, limit, t0=None):
    # Events with the time each arrived at, since t0 (the call, by default).
    got, t0 = [], t0 or time.time()
    while time.time() - t0 < limit:
        ev = pump(s, c, lambda e: len(e) > 0, 0.2, ack=True)
        got.extend((e, time.time() - t0) for e in ev)
        if "closed" in ev or until([e for e, _ in got]): break
    return got

# 1. Slow streams first, then 20 static ones, on one connection.
s, c = connect(port, tls=tls)
slow = {1: ("/p/sleep/3", b"slept 3"), 3: ("/cgi-bin/slow.cgi", b"cgi slept\n")}
if php: slow[5] = ("/fpm/slow.php", b"php slept\n")
for sid, (path, _) in slow.items(): c.send_headers(sid, GET(path, scheme), end_stream=True)
statics = list(range(7, 7 + 2 * 20, 2))
for sid in statics: c.send_headers(sid, GET("/s.txt", scheme), end_stream=True)
s.sendall(c.data_to_send())
t0 = time.time()
timed = timed_pump(s, c, lambda ev: all(ended(x)(ev) for x in statics), 2.5, t0)
# A stream opened while the slow ones wait (the first of them in the connection's own record,
# a proxied one) is read and answered at once too.
statics.append(101)
c.send_headers(101, GET("/s.txt", scheme), end_stream=True)
s.sendall(c.data_to_send())
timed += timed_pump(s, c, lambda ev: all(ended(x)(ev) for x in list(slow) + [101]), 20, t0)
ev = [e for e, _ in timed]
end = ends(timed)
for sid in statics:
    if sid not in end: fail("static stream %d never ended" % sid)
    if status(ev, sid) != "200" or body(ev, sid) != static: fail("static stream %d: %s, %d bytes" % (sid, status(ev, sid), len(body(ev, sid))))
for sid, (path, want) in slow.items():
    if sid not in end: fail("slow stream %s never ended" % path)
    if status(ev, sid) != "200" or body(ev, sid) != want: fail("slow stream %s: %s %r" % (path, status(ev, sid), body(ev, sid)))
    if end[sid] < 2.9: fail("slow stream %s ended after %.2f s, before its delay" % (path, end[sid]))
last_static = max(end[x] for x in statics)
first_slow = min(end[x] for x in slow)
# The static replies do not wait for the slow ones (served in turn, they would all end at 3 s).
if last_static >= first_slow or last_static > 2.0:
    fail("static replies held back: the last ended at %.2f s, the first slow one at %.2f s" % (last_static, first_slow))
print("static replies within %.3f s, slow ones after %.2f-%.2f s" % (last_static, first_slow, max(end[x] for x in slow)))
s.close()

# 2. 100 concurrent mixed streams on another connection.
s, c = connect(port, tls=tls)
want = {}
for k in range(100):
    sid = 1 + 2 * k
    path, expect = [("/s.txt", static), ("/p/x", b"ok"), ("/cgi-bin/fast.cgi", b"cgi ok\n"), ("/s.txt", static)][k % 4]
    c.send_headers(sid, GET(path, scheme), end_stream=True)
    want[sid] = (path, expect)
s.sendall(c.data_to_send())
ev = [e for e, _ in timed_pump(s, c, lambda ev: all(ended(x)(ev) for x in want), 60)]
bad = [(sid, p, status(ev, sid)) for sid, (p, w) in want.items() if not ended(sid)(ev) or status(ev, sid) != "200" or body(ev, sid) != w]
if bad: fail("%d of 100 concurrent streams wrong: %s" % (len(bad), bad[:5]))
s.close()

# 3. RST_STREAM of slow streams: the others are answered, the connection goes on, and the one CGI
#    process serves the next request.
s, c = connect(port, tls=tls)
c.send_headers(1, GET("/cgi-bin/slow.cgi", scheme), end_stream=True)
c.send_headers(3, GET("/p/sleep/3", scheme), end_stream=True)
for sid in (5, 7, 9): c.send_headers(sid, GET("/s.txt", scheme), end_stream=True)
s.sendall(c.data_to_send())
ev = pump(s, c, lambda ev: all(ended(x)(ev) for x in (5, 7, 9)), 5, ack=True)
if not all(ended(x)(ev) for x in (5, 7, 9)): fail("static streams beside slow ones not answered")
c.reset_stream(1, h2.errors.ErrorCodes.CANCEL)
c.reset_stream(3, h2.errors.ErrorCodes.CANCEL)
c.send_headers(11, GET("/s.txt", scheme), end_stream=True)
s.sendall(c.data_to_send())
ev = pump(s, c, ended(11), 5, ack=True)
if not ended(11)(ev) or body(ev, 11) != static: fail("the connection did not go on after the resets")
ev += pump(s, c, lambda ev: False, 3.5, ack=True)
if any(isinstance(e, (h2.events.ResponseReceived, h2.events.DataReceived)) and e.stream_id in (1, 3) for e in ev):
    fail("a reset stream was answered")
c.send_headers(13, GET("/cgi-bin/fast.cgi", scheme), end_stream=True)
s.sendall(c.data_to_send())
ev = pump(s, c, ended(13), 10, ack=True)
if not ended(13)(ev) or body(ev, 13) != b"cgi ok\n": fail("the CGI server did not serve the request after the reset: %r" % body(ev, 13))
s.close()

# 4. Flow control with many streams: stream 1 stays at its window of 1,000 bytes (the client
#    gives it no more) while ten others are sent whole; once its window opens it ends too.
s, c = connect(port, window=1000, tls=tls)
pump(s, c, lambda ev: any(isinstance(e, h2.events.SettingsAcknowledged) for e in ev), 5)
sids = list(range(1, 23, 2))
for sid in sids: c.send_headers(sid, GET("/f40k.bin", scheme), end_stream=True)
s.sendall(c.data_to_send())
big = open(docs + "/f40k.bin", "rb").read()
got, t0 = [], time.time()
while time.time() - t0 < 20 and not all(ended(x)(got) for x in sids[1:]):
    ev = pump(s, c, lambda e: len(e) > 0, 0.2)
    got += ev
    for e in ev:
        if isinstance(e, h2.events.DataReceived) and e.flow_controlled_length > 0:
            if e.stream_id == 1: c.increment_flow_control_window(e.flow_controlled_length)  # the connection's only
            else: c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
    out = c.data_to_send()
    if out: s.sendall(out)
for sid in sids[1:]:
    if body(got, sid) != big: fail("stream %d beside a blocked one: %d bytes" % (sid, len(body(got, sid))))
if len(body(got, 1)) != 1000 or ended(1)(got): fail("the blocked stream got %d bytes beyond its window" % len(body(got, 1)))
c.increment_flow_control_window(len(big), stream_id=1)
s.sendall(c.data_to_send())
got += pump(s, c, ended(1), 5)
if body(got, 1) != big: fail("the blocked stream after its window opened: %d bytes" % len(body(got, 1)))
s.close()
print("PASS")
PY

PHP=0
[ -n "$PHP_SECTIONS" ] && PHP=1
for mode in clear tls; do
  port=$PORT
  [ "$mode" = tls ] && port=$TLSPORT
  out=$($PY "$T/client.py" "$port" "$mode" "$OV_SOURCE_DIR/tests/e2e/lib" "$T/docs" "$PHP" 2>&1)
  echo "$mode: $out"
  grep -q '^PASS' <<< "$out" || fail "$mode: $(grep -v '^PASS' <<< "$out" | tail -5)"
done

# One access-log record per stream answered, each with its own status: per mode, 21 + 50 + 4
# static replies, 25 fast proxied and CGI streams each, one proxied and CGI (and PHP) stream that
# slept (the reset ones are not counted here).
wait_until 10 '[ "$(grep -c "^GET /s.txt HTTP/2.0 200$" "$T/log/node.log")" = 150 ]' ||
  fail "static stream records: $(grep -c "^GET /s.txt HTTP/2.0 200$" "$T/log/node.log") of 150"
n=$(grep -c "^GET /p/x HTTP/2.0 200$" "$T/log/node.log")
[ "$n" = 50 ] || fail "proxied stream records: $n of 50"
n=$(grep -c "^GET /cgi-bin/fast.cgi HTTP/2.0 200$" "$T/log/node.log")
[ "$n" -ge 52 ] || fail "CGI stream records: $n of 52"
node_halt
kill "$UPID" 2> /dev/null
[ -n "${FPMPID:-}" ] && kill "$FPMPID" 2> /dev/null
wait 2> /dev/null
node_check_clean
echo "PASS: $TEST_NAME"
