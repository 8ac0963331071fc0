#!/usr/bin/env bash
# Back-end answers that test the proxy's reading of a response: chunked bodies relayed byte for
# byte, a close-delimited body (its connection never pooled), 100 and 200 in one read, a 204
# kept in the pool, the header size limit, a chunk extension left out, and the malformed framings
# that must fail; then the connection limit: a request behind a stalled one waits in the queue (KIV-00444) and is served
# (or times out itself) once the stalled client's time-out frees the connection.
TEST_NAME="reverse proxy response framing"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

upstream_start

NODE_EXTRA='TimeOut = 3,'
NODE_SECTIONS="*REVERSE_PROXY
up          PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\",
            MinPersistentServerConnections = 1,
            MaxPersistentServerConnections = 1,
            PersistentServerCheckUrl = \"/svc/ping\",
            PersistentServerCheckTime = 300,
            PersistentServerTimeout = 300"
node_config 1
node_boot
URL=http://127.0.0.1:$PORT/p
conn_of() { grep " GET /svc/$1 " "$ULOG" | tail -1 | cut -d' ' -f1; }

# Chunked to an HTTP/1.1 client: the chunks exactly as sent.
got=$(curl -s --raw -o "$T/raw" -w '%{http_code} %{size_download} %{errormsg}' "$URL/chunked")
printf '5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n' | cmp -s - "$T/raw" ||
  fail "chunked body not relayed byte for byte: curl: $got; body: $(od -c "$T/raw" | head); upstream: $(cat "$ULOG")"
[ "$(curl -s "$URL/chunked")" = helloworld ] || fail "chunked body decoded by curl"

# A close-delimited body arrives whole; its connection is not reused.
[ "$(curl -s "$URL/close")" = "until the end" ] || fail "close-delimited body"
[ "$(curl -s "$URL/plain")" = ok ] || fail "request after a close-delimited body"
[ "$(conn_of plain)" != "$(conn_of close)" ] || fail "the closed connection was pooled"

# 100 and 200 in one read: the final response follows the interim one.
out=$(curl -s -i "$URL/100" | tr -d '\r')
echo "$out" | grep -q '^HTTP/1.1 100 Continue' || fail "100 not relayed: $out"
echo "$out" | grep -q '^HTTP/1.1 200 OK' && [ "$(echo "$out" | tail -1)" = ok ] || fail "200 after 100: $out"

# 204 ends without a body and its connection is reused.
[ "$(curl -s -o /dev/null -w '%{http_code}' "$URL/204")" = 204 ] || fail "204"
[ "$(curl -s "$URL/again")" = ok ] || fail "request after 204"
[ "$(conn_of again)" = "$(conn_of 204)" ] || fail "the connection after a 204 was not reused"

# Header size: 16,383 bytes pass, 16,384 bytes fail.
[ "$(curl -s -o /dev/null -w '%{http_code}' "$URL/hdr/16383")" = 200 ] || fail "a 16,383-byte header was refused"
code=$(curl -s -o /dev/null -w '%{http_code}' "$URL/hdr/16384")
[ "$code" != 200 ] || fail "a 16,384-byte header was accepted"

# Malformed framing fails the exchange (no 200 with a body).
for bad in twocl digits17; do
  out=$(curl -s -m 5 "$URL/$bad")
  [ "$out" != ok ] || fail "$bad was relayed"
done
# A chunk extension is valid: the body arrives, the extension is left out.
curl -s --raw -m 5 -o "$T/ext" "$URL/ext"
printf '2\r\nok\r\n0\r\n\r\n' | cmp -s - "$T/ext" || fail "chunk extension: $(od -c "$T/ext" | head)"
# Content-Length beside chunked: relayed chunked, the length not passed on.
hdrs=$(curl -s -D - -o "$T/clc" "$URL/clchunked" | tr -d '\r')
echo "$hdrs" | grep -qi '^content-length' && fail "Content-Length passed on beside chunked: $hdrs"
[ "$(cat "$T/clc")" = ok ] || fail "Content-Length with chunked: body $(cat "$T/clc")"

# The node still serves after every failure.
[ "$(curl -s "$URL/plain")" = ok ] || fail "proxy after the failures"

# One connection allowed: a request behind a slow one waits in the queue, then is served.
curl -s -m 10 "$URL/stall" > /dev/null &
STALL=$!
wait_until 30 'grep -q " GET /svc/stall " "$ULOG"' || fail "the stalled request did not reach the upstream"
# The stalled client times out (TimeOut 3), which frees the connection for the queued one; when
# both expire in the same sweep the queued one gets its own time-out page instead: 500 while it
# still waits in the queue, 504 once the back end has it.
out=$(curl -s -m 15 -w ' %{http_code}' "$URL/queued")
[ "$out" = "ok 200" ] || { echo "$out" | grep -qE ' (500|504)$'; } || fail "a request queued behind a stalled back end: $out"
wait "$STALL" 2> /dev/null
wait_until 20 "grep -rq KIV-00444 $T/log" || fail "no KIV-00444 for the queued request: $(ls "$T"/log)"

node_halt
