#!/usr/bin/env bash
# Static files from a booted node with real clients: bodies of sizes around SendfileThreshold
# and ReadBufSize arrive byte for byte (the access log says "sf" only for sendfile), the header
# lines and their order, HEAD without a body, conditionals, byte ranges, the directory redirect,
# two pipelined GETs and 200 keep-alive requests on one connection.
TEST_NAME="static files are served to real clients"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

THRESHOLD=300000
# Three read buffers stay below the threshold: that file goes out in read pieces.
READBUF=65536
KIV_THREAD_EXTRA=", SendfileThreads = 1, SendfileThreshold = $THRESHOLD, ReadBufSize = $READBUF"
NODE_EXTRA='UseEtag = Y, ServerTokens = "Prod", Logging = "acc",'
NODE_SECTIONS="*LOGGING
acc         FileName = \"$T/log/access.log\",
            Format = \"%h %>s %b %c\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL="http://127.0.0.1:$PORT"

# Bodies of every transfer mode arrive whole.
for n in 0 $((THRESHOLD - 1)) $THRESHOLD $((3 * READBUF)); do
  head -c "$n" /dev/urandom > "$T/docs/f$n"
  curl -s "$URL/f$n" | cmp - "$T/docs/f$n" || fail "body of $n bytes differs"
done
wait_until 10 '[ "$(wc -l < "$T/log/access.log")" -ge 4 ]' || fail "access log has no records"
[ "$(grep -c ' sf$' "$T/log/access.log")" = 1 ] || fail "only the file at the threshold uses sendfile: $(cat "$T/log/access.log")"

# Header lines in order; HEAD has no body.
printf '0123456789' > "$T/docs/ten"
head=$(curl -sI -H 'Connection: close' "$URL/ten" | tr -d '\r')
order=$(grep -oE '^(Date|Server|Connection|ETag|Last-Modified|Accept-Ranges|Content-Length|Content-Type):' <<< "$head" | tr -d ':' | tr '\n' ' ')
[ "$order" = "Date Server Connection ETag Last-Modified Accept-Ranges Content-Length Content-Type " ] ||
  fail "header order: $order"
[ -z "$(curl -s -X HEAD --max-time 3 "$URL/ten")" ] || fail "HEAD returned a body"

# Conditionals.
etag=$(grep '^ETag:' <<< "$head" | cut -d' ' -f2)
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $etag" "$URL/ten")" = 304 ] || fail "If-None-Match"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H 'If-Match: "x"' "$URL/ten")" = 412 ] || fail "If-Match"
# The first second of 1970 is a date like any other: the file is newer.
[ "$(curl -s -o /dev/null -w '%{http_code}' -H 'If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT' "$URL/ten")" = 412 ] ||
  fail "If-Unmodified-Since of 1 January 1970 on a newer file: want 412"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H 'If-Unmodified-Since: Thu, 01 Jan 2099 00:00:00 GMT' "$URL/ten")" = 200 ] ||
  fail "If-Unmodified-Since after the modification: want 200"

# Ranges of a 10-byte file.
while IFS='|' read -r range code body; do
  got=$(curl -s -r "$range" -w '|%{http_code}' "$URL/ten")
  [ "$got" = "$body|$code" ] || fail "range $range: got '$got'"
done <<'CASES'
0-0|206|0
-3|206|789
5-2|200|0123456789
20-30|416|
CASES
curl -s -D "$T/h" -o "$T/multi" -r 0-1,20-30,4-5 "$URL/ten"
multi=$(cat "$T/multi")
len=$(grep -i '^Content-Length:' "$T/h" | tr -d '\r' | cut -d' ' -f2)
[ "$len" = "$(wc -c < "$T/multi")" ] || fail "multipart length $len differs from the body ($(wc -c < "$T/multi"))"
[ "$(grep -c '^Content-range: bytes' <<< "$multi")" = 2 ] || fail "multipart parts: $multi"

# Directory redirect keeps parameters and query.
mkdir -p "$T/docs/dir"
loc=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "$URL/dir;p?q=1")
[ "$loc" = "301 $URL/dir/;p?q=1" ] || fail "directory redirect: $loc"

# Two GETs in one segment, then 200 keep-alive requests on one connection.
two=$(python3 - "$PORT" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"GET /ten HTTP/1.1\r\nHost: x\r\n\r\nGET /f0 HTTP/1.1\r\nHost: x\r\n\r\n")
s.settimeout(2)
out = b""
try:
    while out.count(b"HTTP/1.1 200") < 2:
        b = s.recv(65536)
        if not b:
            break
        out += b
except socket.timeout:
    pass
print(out.count(b"HTTP/1.1 200"), b"0123456789" in out)
PY
)
[ "$two" = "2 True" ] || fail "pipelined GETs: $two"
urls=()
for _ in $(seq 1 200); do urls+=(-o /dev/null "$URL/ten"); done
curl -s -w '%{http_code} %{num_connects}\n' "${urls[@]}" > "$T/keepalive"
ok=$(grep -c '^200 ' "$T/keepalive")
[ "$ok" = 200 ] || fail "keep-alive: $ok of 200 succeeded"
[ "$(awk '{n += $2} END {print n}' "$T/keepalive")" = 1 ] || fail "keep-alive: the requests did not share one connection"

node_halt
