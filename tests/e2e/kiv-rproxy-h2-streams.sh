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

cat > "$T/client.py" <<'PY'
import sys
sys.dont_write_bytecode = True  # nothing written into the source tree
port, lib, path, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
sys.path.insert(0, lib)
from h2_client import GET, body, connect, ended, pump

# One stream at a time on one connection: each ends before the next opens.
s, c = connect(port)
bad = []
for i in range(count):
    sid = 1 + 2 * i
    c.send_headers(sid, GET(path), end_stream=True)
    s.sendall(c.data_to_send())
    ev = pump(s, c, ended(sid), 5, ack=True)
    if body(ev, sid) != b"ok" or not ended(sid)(ev) or "closed" in ev:
        bad.append("stream %d: %r" % (sid, body(ev, sid)))
        break
s.close()
print("OK" if not bad else "FAIL " + "; ".join(bad))
PY
streams() { timeout 120 /usr/bin/python3 "$T/client.py" "$PORT" "$OV_SOURCE_DIR/tests/e2e/lib" "$1" "$2" 2>&1; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$KPID/status"; }
records() { grep -c "^GET $1 HTTP/2.0 200\$" "$T/log/node.log" 2> /dev/null; }

# 1: N streams on one connection give N access-log records, each once, and the upstream
# connections are pooled rather than opened anew for each stream.
out=$(streams /p/a 20)
[ "$out" = OK ] || fail "20 streams: $out"
wait_until 20 '[ "$(records /p/a)" = 20 ]' || fail "access records of 20 streams: $(grep -c . "$T/log/node.log") $(tail -3 "$T/log/node.log")"
sleep 0.5
[ "$(records /p/a)" = 20 ] || fail "a stream was logged twice: $(records /p/a)"
[ "$(grep -c ' GET /svc/a ' "$ULOG")" = 20 ] || fail "requests upstream: $(grep -c ' GET /svc/a ' "$ULOG")"
conns=$(grep ' GET /svc/a ' "$ULOG" | cut -d' ' -f1 | sort -u | wc -l)
[ "$conns" -le 2 ] || fail "20 streams took $conns upstream connections"

# 2: the exchanges are released: after a warm-up, 600 more streams leave the handler's resident
# memory where it was (a kept exchange holds tens of kilobytes).
[ "$(streams /p/w 100)" = OK ] || fail "warm-up streams"
before=$(rss_kb)
out=$(streams /p/m 600)
[ "$out" = OK ] || fail "600 streams: $out"
after=$(rss_kb)
[ -n "$before" ] && [ -n "$after" ] || fail "no resident size of handler $KPID"
[ $((after - before)) -lt 4096 ] || fail "the handler grew by $((after - before)) KiB over 600 streams"
wait_until 20 '[ "$(records /p/m)" = 600 ]' || fail "access records of 600 streams: $(records /p/m)"

node_halt
