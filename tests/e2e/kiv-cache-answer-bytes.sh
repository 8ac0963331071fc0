#!/usr/bin/env bash
# An answer from the response cache is the reply the static server gives for the same request,
# byte for byte but for its own Date and the copy's Age: status line, header lines in their
# order, connection lines, framing and body, for HTTP/1.1, Connection: close, HTTP/1.0 with and
# without keep-alive and a GET with a body (read and not taken for the next request). HEAD,
# conditional GETs and Range requests are not answered with the stored copy. Both lookups are
# run: the early one (the file's status not read, so a changed file keeps its copy until the copy
# leaves the cache) and, with ForceCacheModificationCheck, the static server's after its stat
# (a changed file is read again).
TEST_NAME="cached answers repeat the static reply byte for byte"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v python3 > /dev/null || skip "python3 is not installed"

NODE_SECTIONS="*LOGGING
acc         FileName = \"$T/log/access.log\",
            Format = \"%>s %b %c\""
# boot EXTRA: a node with the cache, the access log and the NODE keys EXTRA; fresh files.
boot() {
  NODE_EXTRA="CacheEntry = 64, MaxCacheMemorySize = 4, CacheMaxFileSize = 1000000, Logging = \"acc\", $1"
  node_config 1
  node_boot
  wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
  wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
  mkdir -p "$T/docs"
  for f in a b c d e g; do
    head -c 3000 /dev/urandom | base64 > "$T/docs/$f.html"
  done
  # Settled files: one modified in the last seconds is served uncached.
  touch -d '-60 sec' "$T/docs/"*.html
}

# ask OUT REQUEST...: each REQUEST (printf escapes) written on one connection in turn, each
# reply read whole (Content-Length framing, or to the close) and written to OUT.N.
ask() {
  python3 - "$PORT" "$@" << 'PY' || fail "client failed for $2"
import socket, sys, time
port, out, reqs = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
s = socket.create_connection(("127.0.0.1", port), timeout=5)
buf = b""
def fill():
    global buf
    d = s.recv(65536)
    if not d:
        raise EOFError
    buf += d
for n, r in enumerate(reqs):
    req = r.encode().decode("unicode_escape").encode("latin-1")
    s.sendall(req)
    head_only = req.startswith(b"HEAD ")
    try:
        while b"\r\n\r\n" not in buf:
            fill()
        head, rest = buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        length = None
        for l in lines[1:]:
            k, _, v = l.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v.strip())
        if head_only or status in (304, 204) or 100 <= status < 200:
            length = 0
        if length is None:
            deadline = time.time() + 5
            while time.time() < deadline:
                fill()
        while len(rest) < length:
            buf = head + b"\r\n\r\n" + rest
            fill()
            head, rest = buf.split(b"\r\n\r\n", 1)
        reply, buf = head + b"\r\n\r\n" + rest[:length], rest[length:]
    except EOFError:
        reply, buf = buf, b""
    open(f"{out}.{n}", "wb").write(reply)
s.close()
PY
}

# The reply without its Date and Age lines, its connection lines last: the cached answer writes
# them behind the stored block, the static server right after the status line.
strip_dates() {
  grep -aviE '^(date|age|connection|keep-alive):' "$1" | sed -n '1,/^\r$/p' | sed '$d'
  grep -aiE '^(connection|keep-alive):' "$1" | sed -n '1,2p'
  sed -n '/^\r$/,$p' "$1"
}
source_of_last() { tail -n 1 "$T/log/access.log" | awk '{print $NF}'; }

# same WHAT FILE REQUEST: the request twice on fresh connections; the second is answered from the
# cache and is the first reply but for Date and Age.
same() {
  local what=$1 file=$2 req=$3 n0
  n0=$(alog_lines)
  ask "$T/$file.first" "$req"
  ask "$T/$file.second" "$req"
  wait_until 10 '[ "$(alog_lines)" -ge $((n0 + 2)) ]' || fail "$what: the two requests were not logged"
  [ "$(source_of_last)" = hc ] || fail "$what: not answered from the cache: $(tail -n 2 "$T/log/access.log")"
  head -c 15 "$T/$file.first.0" | grep -q '^HTTP/1.1 200 ' || fail "$what: first reply: $(head -c 300 "$T/$file.first.0")"
  cmp -s <(strip_dates "$T/$file.first.0") <(strip_dates "$T/$file.second.0") ||
    fail "$what: the cached answer differs: $(diff <(strip_dates "$T/$file.first.0" | head -20) <(strip_dates "$T/$file.second.0" | head -20))"
  [ "$(grep -aci '^date:' "$T/$file.second.0")" = 1 ] || fail "$what: Date lines of the cached answer"
}

# checks PHASE: every comparison above, then the changed file as PHASE (checked or early) expects.
checks() {
  same "HTTP/1.1" a 'GET /a.html HTTP/1.1\r\nHost: t\r\n\r\n'
  same "Connection: close" b 'GET /b.html HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n'
  grep -aqi '^connection: close' "$T/b.second.0" || fail "Connection: close not answered: $(head -c 400 "$T/b.second.0")"
  same "HTTP/1.0" c 'GET /c.html HTTP/1.0\r\n\r\n'
  same "HTTP/1.0 keep-alive" d 'GET /d.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n'
  grep -aqi '^keep-alive:' "$T/d.second.0" || fail "HTTP/1.0 keep-alive not answered: $(head -c 400 "$T/d.second.0")"

  # A GET with a body, followed on the same connection by a plain GET: the body is read as the
  # first request's, and both replies are the file.
  ask "$T/e.first" 'GET /e.html HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nabcd' 'GET /a.html HTTP/1.1\r\nHost: t\r\n\r\n'
  ask "$T/e.second" 'GET /e.html HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nabcd' 'GET /a.html HTTP/1.1\r\nHost: t\r\n\r\n'
  for n in 0 1; do
    cmp -s <(strip_dates "$T/e.first.$n") <(strip_dates "$T/e.second.$n") || fail "GET with a body: reply $n differs"
  done
  tail -c 4000 "$T/e.second.0" | grep -aqF "$(tail -c 100 "$T/docs/e.html" | tail -n 1)" || fail "GET with a body: not the file"
  cmp -s <(strip_dates "$T/e.second.1") <(strip_dates "$T/a.first.0") || fail "the request after a body was not read as one"

  # HEAD: the GET's head, without the body, and not the stored copy.
  local n0
  n0=$(alog_lines)
  ask "$T/h" 'HEAD /a.html HTTP/1.1\r\nHost: t\r\n\r\n'
  wait_until 10 '[ "$(alog_lines)" -gt "$n0" ]' || fail "HEAD not logged"
  [ "$(source_of_last)" != hc ] || fail "HEAD answered from the cache"
  cmp -s <(strip_dates "$T/h.0") <(strip_dates "$T/a.first.0" | sed -n '1,/^\r$/p') ||
    fail "HEAD head differs from the GET's: $(diff <(strip_dates "$T/h.0") <(strip_dates "$T/a.first.0" | sed -n '1,/^\r$/p'))"

  # Conditional requests that the file matches get 304, not the stored 200.
  etag=$(grep -ai '^etag:' "$T/a.second.0" | cut -d' ' -f2- | tr -d '\r')
  lm=$(grep -ai '^last-modified:' "$T/a.second.0" | cut -d' ' -f2- | tr -d '\r')
  [ -n "$etag" ] && [ -n "$lm" ] || fail "no ETag or Last-Modified: $(head -c 400 "$T/a.second.0")"
  ask "$T/inm" "GET /a.html HTTP/1.1\\r\\nHost: t\\r\\nIf-None-Match: $etag\\r\\n\\r\\n"
  head -n 1 "$T/inm.0" | grep -q '^HTTP/1.1 304 ' || fail "If-None-Match: $(head -c 300 "$T/inm.0")"
  ask "$T/ims" "GET /a.html HTTP/1.1\\r\\nHost: t\\r\\nIf-Modified-Since: $lm\\r\\n\\r\\n"
  head -n 1 "$T/ims.0" | grep -q '^HTTP/1.1 304 ' || fail "If-Modified-Since: $(head -c 300 "$T/ims.0")"

  # A Range request gets its part.
  ask "$T/rg" 'GET /a.html HTTP/1.1\r\nHost: t\r\nRange: bytes=0-9\r\n\r\n'
  head -n 1 "$T/rg.0" | grep -q '^HTTP/1.1 206 ' || fail "Range: $(head -c 300 "$T/rg.0")"
  [ "$(sed -n '/^\r$/,$p' "$T/rg.0" | tail -c +3)" = "$(head -c 10 "$T/docs/a.html")" ] || fail "Range: not the first 10 bytes"

  # A file changed (other size and time) after it was cached: read again once its status is
  # compared, else the copy answers.
  head -c 2000 /dev/urandom | base64 > "$T/docs/g.html"
  touch -d '-60 sec' "$T/docs/g.html"
  ask "$T/g1" 'GET /g.html HTTP/1.1\r\nHost: t\r\n\r\n'
  ask "$T/g2" 'GET /g.html HTTP/1.1\r\nHost: t\r\n\r\n'
  head -c 1000 /dev/urandom | base64 > "$T/docs/g.html"
  touch -d '-30 sec' "$T/docs/g.html"
  ask "$T/g3" 'GET /g.html HTTP/1.1\r\nHost: t\r\n\r\n'
  if [ "$1" = checked ]; then
    cmp -s <(sed -n '/^\r$/,$p' "$T/g3.0" | tail -c +3) "$T/docs/g.html" ||
      fail "$1: the changed file was answered with the old copy: $(tail -n 1 "$T/log/access.log")"
  else
    cmp -s "$T/g3.0" "$T/g2.0" || cmp -s <(strip_dates "$T/g3.0") <(strip_dates "$T/g2.0") ||
      fail "$1: the copy of the changed file was not answered: $(tail -n 1 "$T/log/access.log")"
  fi
}

boot ""
checks early
node_halt
boot "ForceCacheModificationCheck = Y,"
checks checked
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
