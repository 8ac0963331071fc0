#!/usr/bin/env bash
# What a client gets of a broken, hostile or merely unusual back end: malformed heads answer 502
# and never reach the client, the framing is re-derived (chunked over a length, a 204 ending at
# its head), interim responses arrive in order, a 101 nobody asked for is refused, chunk
# extensions are dropped and trailers go only to a client that asked for them, the fields of
# each hop stay on it, a "Connection: Close" in any case retires the pooled connection, an
# idempotent request that meets a dropped pooled connection goes again, a back end that closes
# before answering gives 502 and one that stays silent 504; over HTTP/2 a refused response ends
# only its stream. A body that breaks after its head went out (closed mid-length or mid-chunks,
# a malformed chunk) closes an HTTP/1 client's connection and resets only its HTTP/2 stream
# (RST_STREAM INTERNAL_ERROR), the next stream answered; its upstream connection is never pooled.
TEST_NAME="reverse proxy response framing and header hygiene"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
for tool in curl nghttp; do command -v $tool > /dev/null || fail "$tool is not installed"; done
/usr/bin/python3 -c 'import h2' 2> /dev/null || fail "python3-h2 is not installed"

RAW=$T/raw
mkdir -p "$RAW"
# The bytes are given with escapes (\r\n, \x00), which %b turns into the bytes themselves.
put() { printf '%b' "$2" > "$RAW/$1"; }
put ping 'HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n'
put ok 'HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok'
put badcr 'HTTP/1.1 200 OK\r\nX-A: 1\rSet-Cookie: stolen=1\r\nContent-Length: 2\r\n\r\nok'
put fold 'HTTP/1.1 200 OK\r\nX-A: 1\r\n Set-Cookie: stolen=1\r\nContent-Length: 2\r\n\r\nok'
put spacecolon 'HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok'
put cl240 'HTTP/1.1 200 OK\r\nContent-Length: 2 40\r\n\r\nok'
put twocl 'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok'
put samecl 'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok'
put gzipchunked 'HTTP/1.1 200 OK\r\nContent-Length: 40\r\nTransfer-Encoding: identity, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n'
put nocontent 'HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello'
put notmod 'HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n'
put interim 'HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\nContent-Length: 7\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal'
put switch 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nraw tunnel bytes'
put trailers 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n3;name=v\r\nabc\r\n1 ; x\r\nd\r\n0\r\nX-Sum: 99\r\n\r\n'
put hop 'HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Hop\r\nKeep-Alive: timeout=5\r\nX-Hop: secret\r\nProxy-Connection: keep-alive\r\nX-End: 1\r\nContent-Length: 2\r\n\r\nok'
put bigclose 'HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok'
put half 'HTTP/1.1 200 OK\r\nContent-Le'
touch "$RAW/half.close"
# A name holding "+" is sent in pieces cut at "<pause>", one second apart: the head and the first
# bytes reach the client before the body breaks.
put cut+length 'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789<pause>'
put cut+chunks 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n<pause>'
put bad+chunk 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n<pause>zz\r\nmore\r\n0\r\n\r\n'
touch "$RAW/cut+length.close" "$RAW/cut+chunks.close"
# A body that arrives after its head, with bytes past its length in the same read; bytes past
# the last chunk; and a long body in a few large pieces.
put late+extra 'HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab<pause>cdeEXTRA'
put extra 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\nEXTRA'
head -c 300000 /dev/urandom > "$T/long.body"
{ printf 'HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n'; head -c 1000 "$T/long.body"; printf '<pause>'
  tail -c +1001 "$T/long.body" | head -c 150000; printf '<pause>'; tail -c +151001 "$T/long.body"; } > "$RAW/long+body"
# Bodies larger than one read written at once with their head: whole; followed by bytes past the
# length; cut by the back end's close after 70000 of 100000 bytes.
head -c 70000 /dev/urandom > "$T/big.body"
{ printf 'HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n'; cat "$T/big.body"; } > "$RAW/big"
{ cat "$RAW/big"; printf 'EXTRA'; } > "$RAW/bigextra"
{ printf 'HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n'; cat "$T/big.body"; } > "$RAW/bigcut"
touch "$RAW/bigcut.close"
# A 64 KB body with an odd tail in two writes back to back: the short second one waits in the back
# end's kernel until the proxy acknowledges the first.
head -c 65647 /dev/urandom > "$T/two.body"
{ printf 'HTTP/1.1 200 OK\r\nContent-Length: 65647\r\n\r\n'; head -c 61440 "$T/two.body"; printf '<write>'
  tail -c +61441 "$T/two.body"; } > "$RAW/two+writes"
put head+writes 'HTTP/1.1 200 OK\r\nX-A: 1\r\n<write>Content-Length: 2\r\n\r\n<write>ok'
# bad+chunk leaves its connection open: only the proxy can close it.
BROKEN="cut+length cut+chunks bad+chunk"

UP=$(free_ports 1) || fail "no free port"
ULOG=$T/upstream.log
python3 "$OV_SOURCE_DIR/tests/e2e/stubs/raw_upstream.py" "$UP" "$RAW" "$ULOG" &
wait_until 50 "ss -ltn '( sport = :$UP )' | grep -q $UP" || fail "the raw back end did not start"

NODE_EXTRA='TimeOut = 3, Http2Flag = Y,'
NODE_SECTIONS="*REVERSE_PROXY
raw         PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\",
            MinPersistentServerConnections = 1,
            MaxPersistentServerConnections = 4,
            PersistentServerCheckUrl = \"/svc/ping\",
            PersistentServerCheckTime = 300,
            PersistentServerTimeout = 300"
node_config 1
node_boot
URL=http://127.0.0.1:$PORT/p
conn_of() { grep " GET /svc/$1 " "$ULOG" | tail -1 | cut -d' ' -f1; }
code() { curl -s -o /dev/null -m 10 -w '%{http_code}' "$@"; }

# 1, 2: malformed heads and untrustworthy framing answer 502; the connection is not reused.
for bad in badcr fold spacecolon cl240 twocl; do
  got=$(curl -s -D "$T/$bad.h" -m 10 -w ' %{http_code}' "$URL/$bad")
  [ "$got" != "ok 200" ] && [[ "$got" == *" 502" ]] || fail "$bad: $got"
  grep -qi 'stolen' "$T/$bad.h" && fail "$bad: a field of the broken head reached the client"
  [ "$(curl -s -m 10 "$URL/ok")" = ok ] || fail "request after $bad"
  [ "$(conn_of ok)" != "$(conn_of "$bad")" ] || fail "the connection that sent $bad was reused"
done
[ "$(curl -s -m 10 "$URL/samecl")" = ok ] || fail "two equal lengths are one"
hdrs=$(curl -s -D - -o "$T/gc" -m 10 "$URL/gzipchunked" | tr -d '\r')
[ "$(cat "$T/gc")" = ok ] || fail "chunked over a length: $(cat "$T/gc") $hdrs"
echo "$hdrs" | grep -qi '^content-length' && fail "Content-Length passed on beside chunked: $hdrs"

# 3: a 204 and a 304 end at their head: the client is not held until the time-out, and the
# pooled connection serves the next request (the 204 that announced a body retires it).
start=$SECONDS
[ "$(code "$URL/nocontent")" = 204 ] || fail "204 with a length"
[ "$(code "$URL/notmod")" = 304 ] || fail "304 with a length"
[ $((SECONDS - start)) -lt 3 ] || fail "a 204 or 304 held the client for $((SECONDS - start)) s"
[ "$(curl -s -m 10 "$URL/ok")" = ok ] || fail "request after 204/304"
[ "$(conn_of ok)" = "$(conn_of notmod)" ] || fail "the connection after a 304 was not reused"
[ "$(conn_of notmod)" != "$(conn_of nocontent)" ] || fail "the 204 that announced a body kept its connection"

# 3: 100, then 103, then the final response, in order.
out=$(python3 "$OV_SOURCE_DIR/tests/e2e/lib/raw_exchange.py" --timeout 4 "$PORT" \
  'GET /p/interim HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' | tr -d '\r')
echo "$out" | grep -n '^HTTP/1.1' | cut -d: -f2- | tr '\n' '|' | grep -q '^HTTP/1.1 100 Continue|HTTP/1.1 103 Early Hints|HTTP/1.1 200 OK|$' ||
  fail "interim responses not relayed in order: $out"
[ "$(echo "$out" | grep -v '<closed>' | tail -1)" = final ] || echo "$out" | grep -q 'final<closed>' || fail "final body: $out"

# 3: body bytes read after the head end at the length: the client gets exactly the body, the
# bytes past it (or past the last chunk) are logged and dropped, and the connection they came on
# is not reused; a long body arrives whole, over HTTP/1.1 and HTTP/2.
[ "$(curl -s -m 10 "$URL/late+extra")" = abcde ] || fail "a body read after its head: $(curl -s -m 10 "$URL/late+extra" | od -c)"
wait_until 20 'kiv_lines | grep -q "KIV-00369.*extra bytes=5, request=GET /p/late+extra"' ||
  fail "no KIV-00369 for the bytes past the length: $(kiv_lines | tail -5)"
[ "$(curl -s -m 10 "$URL/ok")" = ok ] || fail "request after the bytes past the length"
[ "$(conn_of ok)" != "$(conn_of late+extra)" ] || fail "the connection that wrote past its length was reused"
[ "$(curl -s -m 10 "$URL/extra")" = ok ] || fail "a chunked body followed by bytes"
wait_until 20 'kiv_lines | grep -q "KIV-00368.*extra bytes=5, request=GET /p/extra"' ||
  fail "no KIV-00368 for the bytes past the last chunk: $(kiv_lines | tail -5)"
[ "$(curl -s -m 10 "$URL/ok")" = ok ] || fail "request after the bytes past the last chunk"
[ "$(conn_of ok)" != "$(conn_of extra)" ] || fail "the connection that wrote past its last chunk was reused"
curl -s -m 20 -o "$T/long.got" "$URL/long+body"
cmp -s "$T/long.body" "$T/long.got" || fail "HTTP/1.1 long body: $(wc -c < "$T/long.got") bytes, not the body sent"
timeout 30 nghttp "$URL/long+body" > "$T/long.h2" 2> /dev/null
cmp -s "$T/long.body" "$T/long.h2" || fail "HTTP/2 long body: $(wc -c < "$T/long.h2") bytes, not the body sent"

# 3: a body that came with its head in one write, larger than a read: whole, in order, and its
# connection serves the next request; bytes past its length are logged and retire the connection;
# a close in the middle cuts the client's transfer after the bytes that came before it.
for get in 1 2; do
  curl -s -m 10 -o "$T/big.got" "$URL/big"
  cmp -s "$T/big.body" "$T/big.got" || fail "a body written with its head: $(wc -c < "$T/big.got") bytes, not the body sent"
done
[ "$(curl -s -m 10 "$URL/ok")" = ok ] || fail "request after a body written with its head"
[ "$(conn_of ok)" = "$(conn_of big)" ] || fail "the connection of a whole body written with its head was not reused"
curl -s -m 10 -o "$T/bigextra.got" "$URL/bigextra"
cmp -s "$T/big.body" "$T/bigextra.got" || fail "a body followed by bytes past its length: $(wc -c < "$T/bigextra.got") bytes"
wait_until 20 'kiv_lines | grep -q "KIV-00369.*extra bytes=5, request=GET /p/bigextra"' ||
  fail "no KIV-00369 for the bytes past a long length: $(kiv_lines | tail -5)"
[ "$(curl -s -m 10 "$URL/ok")" = ok ] || fail "request after the bytes past a long length"
[ "$(conn_of ok)" != "$(conn_of bigextra)" ] || fail "the connection that wrote past a long length was reused"
curl -s -m 10 -o "$T/bigcut.got" "$URL/bigcut"
rc=$?
[ "$rc" = 18 ] || fail "a body cut by the close: curl exit $rc, want 18"
[ "$(head -c 1000 "$T/bigcut.got" | cmp - <(head -c 1000 "$T/big.body") && echo same)" = same ] ||
  fail "a body cut by the close: the bytes before the close were lost ($(wc -c < "$T/bigcut.got") bytes)"
[ "$(curl -s -m 10 "$URL/ok")" = ok ] || fail "request after a body cut by the close"
# The body in two writes arrives whole: to a client that asked for "Connection: close" (the reply
# says it, the connection ends after the last byte), to a client that reads slowly, and its
# pooled connection serves the next request.
curl -s -m 10 -H 'Connection: close' -D "$T/two.h" -o "$T/two.got" "$URL/two+writes"
cmp -s "$T/two.body" "$T/two.got" || fail "a body in two writes, Connection: close: $(wc -c < "$T/two.got") bytes, not the body sent"
tr -d '\r' < "$T/two.h" | grep -qix 'connection: close' || fail "a body in two writes: no Connection: close in $(cat "$T/two.h")"
curl -s -m 20 --limit-rate 32k -o "$T/two.slow" "$URL/two+writes"
cmp -s "$T/two.body" "$T/two.slow" || fail "a body in two writes to a slow reader: $(wc -c < "$T/two.slow") bytes, not the body sent"
[ "$(curl -s -m 10 "$URL/ok")" = ok ] || fail "request after a body in two writes"
[ "$(conn_of ok)" = "$(conn_of two+writes)" ] || fail "the connection of a body in two writes was not reused"
[ "$(curl -s -m 10 "$URL/head+writes")" = ok ] || fail "a head and body in three writes: $(curl -s -m 10 -i "$URL/head+writes")"

# 4: a 101 the client did not ask for is refused.
got=$(curl -s -m 10 -w ' %{http_code}' "$URL/switch")
[[ "$got" == *" 502" ]] && [[ "$got" != *tunnel* ]] || fail "unrequested 101: $got"

# 5: extensions dropped; the trailer reaches an HTTP/1.1 client that asked for it, with
# "Connection: TE, close", and nobody else.
out=$(python3 "$OV_SOURCE_DIR/tests/e2e/lib/raw_exchange.py" --timeout 4 "$PORT" \
  'GET /p/trailers HTTP/1.1\r\nHost: x\r\nTE: trailers\r\nConnection: TE, close\r\n\r\n')
want=$(printf '3\r\nabc\r\n1\r\nd\r\n0\r\nX-Sum: 99\r\n\r\n<closed>')
[[ "$out" == *"$want" ]] || fail "trailers to a client that asked: $(echo "$out" | od -c | tail -8)"
curl -s --raw -m 10 -o "$T/tr" "$URL/trailers"
printf '3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n' | cmp -s - "$T/tr" || fail "trailers to a client that did not ask: $(od -c "$T/tr")"

# 6: hop-by-hop fields stay on their hop, both ways.
hdrs=$(curl -s -D - -o /dev/null -m 10 -H 'Connection: keep-alive, X-Secret' -H 'X-Secret: 1' -H 'TE: trailers' \
  -H 'Trailer: X-T' -H 'Proxy-Connection: keep-alive' -H 'X-Kept: 1' "$URL/hop" | tr -d '\r')
echo "$hdrs" | grep -qi '^x-end: 1' || fail "end-to-end field lost: $hdrs"
echo "$hdrs" | grep -qiE '^(x-hop|keep-alive|proxy-connection):' && fail "hop-by-hop field reached the client: $hdrs"
line=$(grep " GET /svc/hop " "$ULOG" | tail -1)
echo "$line" | grep -qi 'X-Kept' || fail "end-to-end request field lost: $line"
echo "$line" | grep -qiE '[|,] ?(X-Secret|TE|Trailer|Proxy-Connection|Keep-Alive)(,|$)' && fail "hop-by-hop request field went upstream: $line"

# 7: "Connection: Close" in any case retires the connection: the next request gets its answer.
[ "$(curl -s -m 10 "$URL/bigclose")" = ok ] || fail "Connection: Close response"
[ "$(curl -s -m 10 "$URL/ok")" = ok ] || fail "request after Connection: Close"
[ "$(conn_of ok)" != "$(conn_of bigclose)" ] || fail "a connection the back end closes was reused"

# 7: a pooled connection the back end has dropped: an idempotent request goes again on a new
# connection, any other gets 502, never an empty reply.
[ "$(curl -s -m 10 "$URL/ok")" = ok ] || fail "request before the dropped pooled connection"
[ "$(curl -s -m 10 "$URL/firstonly")" = ok ] || fail "GET on a dropped pooled connection was not retried"
[ "$(grep -c " GET /svc/firstonly " "$ULOG")" = 2 ] || fail "the retried GET: $(grep firstonly "$ULOG")"
[ "$(curl -s -m 10 "$URL/ok")" = ok ] || fail "request before the second dropped pooled connection"
[ "$(code -X POST -d x "$URL/firstonly")" = 502 ] || fail "POST on a dropped pooled connection"

# 8: closed before a complete head or nothing at all: 502; silence until TimeOut: 504.
for bad in drop reset half; do
  [ "$(code "$URL/$bad")" = 502 ] || fail "$bad: not 502"
done
[ "$(code "$URL/silent")" = 504 ] || fail "silent back end: not 504"

# 8: over HTTP/2 a refused response ends its stream only; the connection serves the next one.
out=$(timeout 30 nghttp -v "$URL/badcr" "$URL/ok" 2>&1)
echo "$out" | grep -q ':status: 502' || fail "HTTP/2: no 502 for the broken head: $(echo "$out" | tail -20)"
echo "$out" | grep -q ':status: 200' || fail "HTTP/2: the next stream failed: $(echo "$out" | tail -20)"
echo "$out" | grep -qi 'stolen' && fail "HTTP/2: a field of the broken head reached the client"

# 9: a body that breaks after its head went out.
conns_of() { grep " GET /svc/$1 " "$ULOG" | cut -d' ' -f1; }
# Every connection that carried bad+chunk was closed by the proxy (the back end logs the close;
# the other cases close their connections themselves).
upstreams_closed() {
  local n
  for n in $(conns_of "$1"); do
    wait_until 20 "grep -q '^$n CLOSED' '$ULOG'" || return 1
  done
}

# HTTP/1.1: the client has the head and the first bytes, then its connection ends; curl says the
# transfer was cut (18), not that it waited out its time-out (28) or got a whole answer (0).
for case in $BROKEN; do
  curl -s -o "$T/h1.body" -m 8 "$URL/$case"
  rc=$?
  [ "$rc" = 18 ] || fail "HTTP/1.1 $case: curl exit $rc, want 18 (transfer cut by the close)"
  grep -q 0123456789 "$T/h1.body" || fail "HTTP/1.1 $case: the bytes before the break were lost: $(od -c "$T/h1.body" | head -5)"
  [ "$(curl -s -m 10 "$URL/ok")" = ok ] || fail "HTTP/1.1: the route after $case"
done
upstreams_closed bad+chunk || fail "HTTP/1.1: the upstream connection of the malformed chunk was kept: $(cat "$ULOG")"

cat > "$T/client.py" <<'PY'
import sys
import h2.events

port, lib, cases = int(sys.argv[1]), sys.argv[2], sys.argv[3].split()
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, lib)
from h2_client import GET, body, connect, ended
import h2_client
failed = []

def pump(s, c, until, limit, ack=False):
    try:
        return h2_client.pump(s, c, until, limit, ack)
    except ConnectionResetError:
        return ["closed"]

def heads(ev, sid):
    return [e for e in ev if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid]

def reset_code(ev, sid):
    codes = [e.error_code for e in ev if isinstance(e, h2.events.StreamReset) and e.stream_id == sid]
    return codes[0] if codes else None

for case in cases:
    s, c = connect(port)
    c.send_headers(1, GET("/p/" + case), end_stream=True)
    s.sendall(c.data_to_send())
    ev = pump(s, c, lambda ev: bool(heads(ev, 1)) or reset_code(ev, 1) is not None, 5)
    # Stream 3 is opened while stream 1's body is still under way: it is served beside stream 1,
    # whose reset comes when its back end breaks.
    c.send_headers(3, GET("/p/ok"), end_stream=True)
    s.sendall(c.data_to_send())
    ev += pump(s, c, lambda ev: ended(3)(ev) and reset_code(ev, 1) is not None, 8, ack=True)
    status = [dict(e.headers).get(":status") for e in heads(ev, 1)]
    if status != ["200"]: failed.append("%s: stream 1 heads %r, want one 200" % (case, status))
    if reset_code(ev, 1) != 2: failed.append("%s: stream 1 reset %r, want INTERNAL_ERROR" % (case, reset_code(ev, 1)))
    if ended(1)(ev): failed.append("%s: stream 1 ended as if whole (%r)" % (case, body(ev, 1)))
    if body(ev, 3) != b"ok" or not ended(3)(ev): failed.append("%s: stream 3 got %r" % (case, body(ev, 3)))
    if "closed" in ev or any(isinstance(e, h2.events.ConnectionTerminated) for e in ev):
        failed.append("%s: the connection was ended" % case)
    s.close()

print("OK" if not failed else "FAIL " + "; ".join(failed))
PY
out=$(timeout 90 /usr/bin/python3 "$T/client.py" "$PORT" "$OV_SOURCE_DIR/tests/e2e/lib" "$BROKEN" 2>&1) || fail "client: $out"
[ "$out" = OK ] || fail "HTTP/2: $out"
upstreams_closed bad+chunk || fail "HTTP/2: the upstream connection of the malformed chunk was kept: $(cat "$ULOG")"

[ "$(curl -s -m 10 "$URL/ok")" = ok ] || fail "the proxy after the failures"
node_halt
