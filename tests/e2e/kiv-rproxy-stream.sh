#!/usr/bin/env bash
# Request bodies streamed through the reverse proxy: a large Content-Length upload and chunked
# uploads arrive byte for byte (chunked ones in their chunked framing), also from HTTP/2 clients,
# the first bytes reach the back end while the client still holds the rest (a PUT's too), a client that goes
# away in mid-body (or resets its stream) takes the upstream connection with it, and a bad chunk
# in mid-stream ends both sides.
TEST_NAME="reverse proxy streamed request bodies"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
for tool in curl nghttp; do command -v $tool > /dev/null || fail "$tool is not installed"; done

upstream_start body_upstream.py

NODE_EXTRA='Http2Flag = Y, Method = "GET,HEAD,POST,PUT",'
proxy_node_boot
URL=http://127.0.0.1:$PORT/p
SLOW=$OV_SOURCE_DIR/tests/e2e/stubs/slow_body_client.py

# The body the slow client sends: SIZE bytes of its pattern, as "<length> <sha256>".
pattern_sum() {
  python3 -c "import hashlib,sys; n=int(sys.argv[1]); b=bytes((i*7+3)%251 for i in range(n)); print(n, hashlib.sha256(b).hexdigest())" "$1"
}
# The upstream's record of the body of PATH: "<length> <sha256>".
body_of() { grep " BODY /svc/$1 " "$ULOG" | tail -1 | cut -d' ' -f4-; }
head_of() { grep " HEAD POST /svc/$1 " "$ULOG" | tail -1; }
conn_of() { head_of "$1" | cut -d' ' -f1; }

head -c 1048576 /dev/urandom > "$T/big"
want="$(stat -c %s "$T/big") $(sha256sum "$T/big" | cut -d' ' -f1)"

# A Content-Length upload of 1 MiB: byte for byte, with its length.
got=$(curl -s -m 30 --data-binary @"$T/big" "$URL/cl")
[ "$got" = "$want" ] || fail "Content-Length upload: the back end answered '$got', want '$want'"
[ "$(body_of cl)" = "$want" ] || fail "Content-Length upload as the back end read it: $(body_of cl)"
head_of cl | grep -q ' te=- cl=1048576$' || fail "Content-Length upload framing upstream: $(head_of cl)"

# A chunked upload from curl: the same bytes, in the chunked framing, without a length.
got=$(curl -s -m 30 -H 'Transfer-Encoding: chunked' --data-binary @"$T/big" "$URL/chunked")
[ "$got" = "$want" ] || fail "chunked upload: the back end answered '$got', want '$want'"
head_of chunked | grep -q ' te=chunked cl=-$' || fail "chunked upload framing upstream: $(head_of chunked)"

# A small chunked body that comes whole with the head, and the next request on the connection.
python3 - "$PORT" > "$T/small.out" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"POST /p/small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n"
          b"GET /p/after HTTP/1.1\r\nHost: x\r\n\r\n")
data = b""
while data.count(b"HTTP/1.1 200") < 2:
    part = s.recv(65536)
    if not part:
        break
    data += part
print(data.count(b"HTTP/1.1 200"))
PY
small="6 $(printf 'hello!' | sha256sum | cut -d' ' -f1)"
[ "$(body_of small)" = "$small" ] || fail "small chunked body: $(body_of small), want $small"
[ "$(cat "$T/small.out")" = 2 ] || fail "a request pipelined behind a chunked body: $(cat "$T/small.out") answers"

# The first half reaches the back end while the client still holds the second.
for mode in cl chunked; do
  out=$(timeout 60 python3 "$SLOW" "$PORT" "/p/slow-$mode" "$mode" 600000 "$ULOG" "FIRST /svc/slow-$mode" 20)
  [ "$(echo "$out" | head -1)" = early ] || fail "$mode body held back until the client sent all of it: $out"
  sum=$(pattern_sum 600000)
  [ "$(echo "$out" | tail -1)" = "$sum" ] || fail "slow $mode body: answered '$(echo "$out" | tail -1)', want '$sum'"
  [ "$(body_of "slow-$mode")" = "$sum" ] || fail "slow $mode body as the back end read it: $(body_of "slow-$mode")"
done

# A PUT is streamed like a POST, not held whole first.
out=$(SLOW_METHOD=PUT timeout 60 python3 "$SLOW" "$PORT" /p/slow-put cl 600000 "$ULOG" "FIRST /svc/slow-put" 20)
[ "$(echo "$out" | head -1)" = early ] || fail "PUT body held back until the client sent all of it: $out"
[ "$(body_of slow-put)" = "$(pattern_sum 600000)" ] || fail "slow PUT body as the back end read it: $(body_of slow-put)"

# A client that resets in mid-body: the upstream connection is closed.
for mode in cl chunked; do
  out=$(timeout 60 python3 "$SLOW" "$PORT" "/p/abort-$mode" "$mode" 600000 "$ULOG" "FIRST /svc/abort-$mode" 20 abort)
  [ "$out" = early ] || fail "$mode abort: the body did not start upstream: $out"
  c=$(conn_of "abort-$mode")
  [ -n "$c" ] || fail "$mode abort: no request upstream"
  wait_until 20 "grep -q '^$c CLOSED' '$ULOG'" || fail "$mode abort: the upstream connection stayed open: $(grep "^$c " "$ULOG")"
done

# A bad chunk after the body started: the client gets 400, the upstream connection is closed.
python3 - "$PORT" "$ULOG" > "$T/bad.out" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"POST /p/badchunk HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
deadline = time.time() + 20
while time.time() < deadline and "FIRST /svc/badchunk" not in open(sys.argv[2]).read():
    time.sleep(0.05)
s.sendall(b"zz\r\nxx\r\n")
data = b""
while True:
    part = s.recv(65536)
    if not part:
        break
    data += part
print(data.split(b"\r\n", 1)[0].decode())
PY
grep -q '^HTTP/1.1 400' "$T/bad.out" || fail "a bad chunk in mid-stream: $(cat "$T/bad.out")"
c=$(conn_of badchunk)
wait_until 20 "grep -q '^$c CLOSED' '$ULOG'" || fail "a bad chunk in mid-stream left the upstream open: $(grep "^$c " "$ULOG")"

# HTTP/2: nghttp's upload arrives byte for byte with its length.
timeout 60 nghttp -d "$T/big" "$URL/h2" > "$T/h2.out" 2>&1 || fail "nghttp upload: $(tail -5 "$T/h2.out")"
[ "$(cat "$T/h2.out")" = "$want" ] || fail "HTTP/2 upload: the back end answered '$(head -c 200 "$T/h2.out")', want '$want'"
head_of h2 | grep -q ' te=- cl=1048576$' || fail "HTTP/2 upload framing upstream: $(head_of h2)"
[ "$(body_of h2)" = "$want" ] || fail "HTTP/2 upload as the back end read it: $(body_of h2)"

# HTTP/2: the first DATA reaches the back end before the stream ends; a reset stream closes the
# upstream connection.
H2C=$OV_SOURCE_DIR/tests/e2e/stubs/h2_body_client.py
out=$(timeout 60 python3 "$H2C" "$PORT" /p/h2slow 60000 "$ULOG" "FIRST /svc/h2slow" 20)
[ "$(echo "$out" | head -1)" = early ] || fail "HTTP/2 body held back until the stream ended: $out"
[ "$(echo "$out" | tail -1)" = "$(pattern_sum 60000)" ] || fail "HTTP/2 slow body: answered '$(echo "$out" | tail -1)'"
python3 "$H2C" "$PORT" /p/h2reset 60000 "$ULOG" "FIRST /svc/h2reset" 20 reset > "$T/h2reset.out" &
RESETTER=$!
wait_until 60 "grep -q reset '$T/h2reset.out'" || fail "HTTP/2 reset: no reset sent: $(cat "$T/h2reset.out")"
[ "$(head -1 "$T/h2reset.out")" = early ] || fail "HTTP/2 reset: the body did not start upstream: $(cat "$T/h2reset.out")"
c=$(conn_of h2reset)
# The client still holds its connection: only the reset can have closed the upstream one.
wait_until 20 "grep -q '^$c CLOSED' '$ULOG'" || fail "RST_STREAM left the upstream connection open: $(grep "^$c " "$ULOG")"
alive "$RESETTER" || fail "HTTP/2 reset: the client connection ended before the check"
kill "$RESETTER"
wait "$RESETTER" 2> /dev/null

# The proxy goes on serving.
got=$(curl -s -m 10 --data-binary 'abc' "$URL/last")
[ "$got" = "3 $(printf abc | sha256sum | cut -d' ' -f1)" ] || fail "an upload after the others: $got"

node_halt
