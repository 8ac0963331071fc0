#!/usr/bin/env bash
# Many proxied HTTP/2 streams on one client connection: each stream ends its exchange as an
# HTTP/1 request does, with one access-log record, its upstream connection back in the pool and
# its exchange released (the handler's resident memory does not grow with the streams).
TEST_NAME="reverse proxy exchanges of HTTP/2 streams end and are released"
# Freed exchanges must go back at once, or the allocator's quarantine would hide a leak.
MOX_E2E_ASAN=detect_leaks=0:quarantine_size_mb=0
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
/usr/bin/python3 -c 'import h2' 2> /dev/null || fail "python3-h2 is not installed"

upstream_start

NODE_EXTRA='Logging = "nlog", Http2Flag = Y,'
NODE_SECTIONS="*LOGGING
nlog        FileName = \"$T/log/node.log\",
            Format = \"%r %s\"

*REVERSE_PROXY
up          PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\",
            MinPersistentServerConnections = 1,
            MaxPersistentServerConnections = 2,
            PersistentServerCheckUrl = \"/svc/ping\",
            PersistentServerCheckTime = 300,
            PersistentServerTimeout = 300"
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
KPID=$(kiv_pids | head -1)

# Streams opened together (each one waits in the connection's queue of complete streams) on a
# connection whose stream windows are a few bytes: a body leaves in many DATA frames, each after a
# WINDOW_UPDATE, and a stream's last frame may wait behind the window while other frames go out.
# Bodies of every framing, and replies without one (HEAD, 204).
cat > "$T/client.py" <<'PY'
import sys
sys.dont_write_bytecode = True  # nothing written into the source tree
port, lib, count, window, batch = (int(sys.argv[1]), sys.argv[2], int(sys.argv[4]), int(sys.argv[5]),
                                   int(sys.argv[6]))
paths = sys.argv[3].split(",")
sys.path.insert(0, lib)
import h2.events
from h2_client import GET, body, connect, ended, pump

s, c = connect(port, window=window)
# The client sizes its window updates by the window it asked for only once the server took it.
acked = lambda ev: any(isinstance(e, h2.events.SettingsAcknowledged) for e in ev)
if not acked(pump(s, c, acked, 5, ack=True)):
    print("FAIL no SETTINGS acknowledgement")
    sys.exit(0)
bad, sid = [], 1
for first in range(0, count, batch):
    sids = []
    for k in range(min(batch, count - first)):
        method, path = paths[(first + k) % len(paths)].split(" ")
        c.send_headers(sid, [(":method", method)] + GET(path)[1:], end_stream=True)
        sids.append((sid, method, path))
        sid += 2
    s.sendall(c.data_to_send())
    ev = pump(s, c, lambda ev: all(ended(i)(ev) for i, _, _ in sids) or "closed" in ev, 30, ack=True)
    for i, method, path in sids:
        got = body(ev, i)
        want = b"" if method == "HEAD" or path.endswith("/204") else None
        if not ended(i)(ev) or (want is not None and got != want) or (want is None and len(got) == 0):
            bad.append("stream %d (%s %s): ended=%s body=%d bytes" % (i, method, path, ended(i)(ev), len(got)))
    if bad or "closed" in ev:
        break
s.close()
print("OK" if not bad else "FAIL " + "; ".join(bad[:3]))
PY
# streams PATHS COUNT WINDOW BATCH: COUNT streams, BATCH at a time, cycling over PATHS
# ("METHOD path" separated by commas).
streams() { timeout 300 /usr/bin/python3 "$T/client.py" "$PORT" "$OV_SOURCE_DIR/tests/e2e/lib" "$@" 2>&1; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$KPID/status"; }
records() { grep -c "^$1 HTTP/2.0 $2\$" "$T/log/node.log" 2> /dev/null; }
up_conns() { grep " $1 " "$ULOG" | cut -d' ' -f1 | sort -u | wc -l; }

# 1: N streams on one connection, one after the other, give N access-log records, each once,
# and the upstream connections are pooled rather than opened anew for each stream.
out=$(streams "GET /p/a" 20 65535 1)
[ "$out" = OK ] || fail "20 streams: $out"
wait_until 20 '[ "$(records "GET /p/a" 200)" = 20 ]' ||
  fail "access records of 20 streams: $(records "GET /p/a" 200) $(tail -3 "$T/log/node.log")"
sleep 0.5
[ "$(records "GET /p/a" 200)" = 20 ] || fail "a stream was logged twice: $(records "GET /p/a" 200)"
[ "$(grep -c ' GET /svc/a ' "$ULOG")" = 20 ] || fail "requests upstream: $(grep -c ' GET /svc/a ' "$ULOG")"
[ "$(up_conns "GET /svc/a")" -le 2 ] || fail "20 streams took $(up_conns "GET /svc/a") upstream connections"

# 2: streams together, small windows, every kind of reply end: each stream ends its exchange
# once. Table: path, status, streams of it among the 200.
out=$(streams "GET /p/page/3000,GET /p/chunked-page/2500,HEAD /p/h,GET /p/204,GET /p/b" 200 7 10)
[ "$out" = OK ] || fail "streams together with small windows: $out"
while read -r method path status n; do
  what="$method $path"
  wait_until 30 '[ "$(records "$what" "$status")" = "$n" ]' ||
    fail "access records of \"$what\" streams together: $(records "$what" "$status") of $n"
  [ "$(up_conns "${what/\/p\//\/svc\/}")" -le 2 ] ||
    fail "\"$what\" streams took $(up_conns "${what/\/p\//\/svc\/}") upstream connections"
done <<'TABLE'
GET /p/page/3000         200 40
GET /p/chunked-page/2500 200 40
HEAD /p/h                200 40
GET /p/204               204 40
GET /p/b                 200 40
TABLE

# 3: the exchanges are released: after a warm-up, 600 more streams leave the handler's resident
# memory where it was (a kept exchange holds tens of kilobytes).
[ "$(streams "GET /p/w" 100 65535 1)" = OK ] || fail "warm-up streams"
before=$(rss_kb)
out=$(streams "GET /p/m" 600 65535 1)
[ "$out" = OK ] || fail "600 streams: $out"
after=$(rss_kb)
[ -n "$before" ] && [ -n "$after" ] || fail "no resident size of handler $KPID"
[ $((after - before)) -lt 4096 ] || fail "the handler grew by $((after - before)) KiB over 600 streams"
# Each of the 600 is logged once: a stream whose end step is missed, or a record the access log
# drops while its thread is behind (as under a loaded machine), shows as fewer.
wait_until 20 '[ "$(records "GET /p/m" 200)" = 600 ]' ||
  fail "access records of 600 streams: $(records "GET /p/m" 200)"
sleep 0.5
[ "$(records "GET /p/m" 200)" = 600 ] || fail "a stream of the 600 was logged twice: $(records "GET /p/m" 200)"

node_halt
