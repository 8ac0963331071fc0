#!/usr/bin/env bash
# The body phase of a request is bounded, and a request answered from its head does not wait for
# its body. A client that drips one body byte a second (each byte within TimeOut) to a target that
# reads the body is answered 408 and closed once RequestBodyTimeOut has passed, and the default
# bound is on without the keyword. A static GET, methods a static target refuses and a PUT the
# node's methods refuse, each with a body that never comes, are answered at once and the
# connection closes after the reply, lingering so that the reply arrives whole while the body
# is still coming; a well-formed request on a new connection is served meanwhile.
TEST_NAME="request body phase bound and answers from the head"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

NODE_EXTRA='RequestBodyTimeOut = 3, TimeOut = 30, CliChkIntval = 1, Method = "PUT",'
node_config 1
echo "static page" > "$T/docs/page.html"
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

# drip PORT HEAD SECONDS: HEAD, then a body byte every 2 s (tests/e2e/lib/drip_client.py).
drip() { python3 "$OV_SOURCE_DIR/tests/e2e/lib/drip_client.py" "$1" "$2" "$3"; }

# A PUT upload reads its body: the drip is cut by RequestBodyTimeOut (3 s, swept each second).
got=$(drip "$PORT" 'PUT /up.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n' 20)
IFS='|' read -r line secs state <<< "$got"
[ "${line:0:12}" = "HTTP/1.1 408" ] || fail "body drip: want 408, got '$got'"
[ "$state" = closed ] || fail "body drip: the connection stayed open: '$got'"
[ "$secs" -le 8 ] || fail "body drip: closed after $secs s, beyond RequestBodyTimeOut 3: '$got'"

# Requests the static server answers from their heads: at once, then closed.
while IFS='|' read -r what want head; do
  got=$(drip "$PORT" "$head" 6)
  IFS='|' read -r line secs state <<< "$got"
  [ "${line:0:12}" = "HTTP/1.1 $want" ] || fail "$what: want $want, got '$got'"
  [ "$secs" -le 2 ] || fail "$what: answered after $secs s, not at once: '$got'"
  [ "$state" = closed ] || fail "$what: the connection stayed open behind the unread body: '$got'"
done <<'CASES'
GET of a static file|200|GET /page.html HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab
chunked GET of a static file|200|GET /page.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab
DELETE on a static target|405|DELETE /page.html HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n
PATCH on a static target|405|PATCH /page.html HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab
CASES
# The reply reached the client whole although its body kept coming (the close lingered).
body=$(python3 - "$PORT" <<'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"GET /page.html HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + b"y" * 65536)
time.sleep(0.5)
try:
    s.sendall(b"y" * 65536)
except OSError:
    pass
out = b""
while True:
    try:
        b = s.recv(65536)
    except (socket.timeout, ConnectionResetError):
        break
    if not b:
        break
    out += b
print(out.split(b"\r\n\r\n", 1)[1].decode() if b"\r\n\r\n" in out else "(no reply)")
PY
)
[ "$body" = "static page" ] || fail "the static reply behind an unread body: '$body'"
got=$(curl -s --max-time 5 "http://127.0.0.1:$PORT/page.html")
[ "$got" = "static page" ] || fail "a plain GET after the drips: '$got'"
node_halt

# Without the keyword the body phase is bounded all the same (60 s by default). On this node PUT
# is not among the methods: an upload is refused from its head, at once.
NODE_EXTRA='TimeOut = 300, CliChkIntval = 1,'
node_config 1
echo "static page" > "$T/docs/page.html"
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered (default bound)"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open (default bound)"
got=$(drip "$PORT" 'PUT /up.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab' 6)
IFS='|' read -r line secs state <<< "$got"
[ "${line:0:12}" = "HTTP/1.1 405" ] && [ "$secs" -le 2 ] && [ "$state" = closed ] ||
  fail "a PUT the node refuses, with its body still coming: want 405 at once and a close, got '$got'"
# A POST to a static page reads its body (bounded by size, and now by time).
got=$(drip "$PORT" 'POST /page.html HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n' 90)
IFS='|' read -r line secs state <<< "$got"
[ "${line:0:12}" = "HTTP/1.1 408" ] && [ "$state" = closed ] || fail "body drip under the default bound: '$got'"
[ "$secs" -ge 55 ] && [ "$secs" -le 70 ] || fail "body drip closed after $secs s, not about the default 60: '$got'"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
