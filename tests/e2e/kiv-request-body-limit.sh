#!/usr/bin/env bash
# LimitRequestBody counts the bytes a body really carries, however it is framed: a chunked PUT
# to a static file and a chunked POST to a CGI program past the limit get 413 and never reach
# the file or the program; chunk extensions and trailer fields are taken and ignored; over
# HTTP/2 a body past the limit is answered 413 and ends its own stream only, and the connection
# goes on.
TEST_NAME="request body limit on every framing"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"
PY=/usr/bin/python3

NODE_EXTRA='Method = "GET,HEAD,PUT,POST",
            LimitRequestBody = 1000,
            MaxDechunkSize = 0,
            Http2Flag = Y,'
cgi_node
cgi echo.py <<'EOF'
#!/usr/bin/env python3
import os, sys
data = sys.stdin.buffer.read(int(os.environ.get('CONTENT_LENGTH', '0')))
sys.stdout.buffer.write(b'Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n' % len(data))
sys.stdout.buffer.write(data)
EOF
mkdir -p "$T/docs/up"
echo "index" > "$T/docs/index.html"
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
script_server_ready cgisvr
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
U="http://127.0.0.1:$PORT"

head -c $((5 << 20)) /dev/urandom > "$T/5m"
head -c 900 /dev/urandom > "$T/900"

# Past the limit, whatever the framing and the target.
while read -r what want args; do
  # shellcheck disable=SC2086
  code=$(curl -s -o "$T/out" -w '%{http_code}' --max-time 60 $args "$U/$what")
  [ "$code" = "$want" ] || fail "$args $what: $code, expected $want"
done <<EOF
up/big.bin 413 -H Transfer-Encoding:chunked -T $T/5m
cgi-bin/echo.py 413 -H Transfer-Encoding:chunked --data-binary @$T/5m
up/big.bin 413 -T $T/5m
cgi-bin/echo.py 413 --data-binary @$T/5m
up/small.bin 201 -H Transfer-Encoding:chunked -T $T/900
EOF
[ -e "$T/docs/up/big.bin" ] && fail "an upload past the limit created the file"
ls -A "$T/docs/up" | grep -q '^\.' && fail "an upload past the limit left a temporary file: $(ls -A "$T/docs/up")"
cmp -s "$T/900" "$T/docs/up/small.bin" || fail "a chunked upload within the limit is not byte-exact"

# Chunk extensions and trailers by hand: the program gets the chunk data only, and a chunked
# request that passes the limit ends its connection after the 413 (its unread rest is no request).
RAW="$PY $OV_SOURCE_DIR/tests/e2e/lib/raw_exchange.py --timeout 10 $PORT"
got=$($RAW 'POST /cgi-bin/echo.py HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5;name=value;flag\r\nhello\r\n6 ; q="a;b"\r\n world\r\n0;end\r\nX-Checksum: 1234\r\nX-Other: two\r\n\r\n')
case "$got" in "HTTP/1.1 200"*$'\r\n\r\n'"hello world<closed>") ;; *) fail "extensions and trailers: ${got: -300}" ;; esac
grep -q "X-Checksum" <<< "$got" && fail "a trailer reached the program's reply: $got"
got=$($RAW "PUT /up/raw.bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n$(printf 'a%.0s' {1..1000})\r\n1\r\nb\r\nGET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
[ "$(grep -c '^HTTP/1.1 ' <<< "$got")" = 1 ] && [[ "$got" == "HTTP/1.1 413"*"<closed>" ]] ||
  fail "a chunked body past the limit: ${got:0:400}"
[ -e "$T/docs/up/raw.bin" ] && fail "the raw upload past the limit created the file"
# A chunked upload whose body comes after its head goes to the file in pieces; a request sent
# right behind it is answered next on the same connection.
got=$($RAW 'PUT /up/late.bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n' 0.5 $'5;e=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\nGET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
[[ "$got" == "HTTP/1.1 201"*"HTTP/1.1 200"*"index"* ]] || fail "a late chunked upload and the request behind it: ${got:0:600}"
[ "$(cat "$T/docs/up/late.bin")" = hello ] || fail "the late chunked upload: $(cat "$T/docs/up/late.bin")"

# HTTP/2: a body past the limit is answered 413, then its stream is reset; the next stream of the
# connection is served.
$PY -c 'import h2, hpack' 2> /dev/null || { node_halt; node_check_clean; skip "python3-h2 is not installed"; }
$PY - "$PORT" "$OV_SOURCE_DIR/tests/e2e/lib" <<'PY' || fail "HTTP/2 body past the limit"
import sys
import h2.errors, h2.events

port, lib = int(sys.argv[1]), sys.argv[2]
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, lib)
from h2_client import GET, body, connect, ended, pump

s, c = connect(port)
put = [(":method", "PUT"), (":scheme", "http"), (":path", "/up/h2.bin"), (":authority", "127.0.0.1")]
c.send_headers(1, put)
for _ in range(3):
    c.send_data(1, b"x" * 600)
s.sendall(c.data_to_send())
ev = pump(s, c, lambda ev: any(isinstance(e, h2.events.StreamReset) and e.stream_id == 1 for e in ev))
reset = [e for e in ev if isinstance(e, h2.events.StreamReset) and e.stream_id == 1]
if not reset:
    print("FAIL: no RST_STREAM for a body past the limit: %r" % ev)
    sys.exit(1)
if reset[0].error_code == h2.errors.ErrorCodes.REFUSED_STREAM:
    print("FAIL: REFUSED_STREAM tells the client to send the same body again")
    sys.exit(1)
if "closed" in ev or any(isinstance(e, h2.events.ConnectionTerminated) for e in ev):
    print("FAIL: the whole connection ended: %r" % ev)
    sys.exit(1)
# No reply had started: the stream is answered 413 before it is reset.
status = [dict(e.headers).get(":status") for e in ev if isinstance(e, h2.events.ResponseReceived) and e.stream_id == 1]
if status != ["413"]:
    print("FAIL: a body past the limit is not answered 413: %r" % ev)
    sys.exit(1)
c.send_headers(3, GET("/index.html"), end_stream=True)
s.sendall(c.data_to_send())
ev = pump(s, c, ended(3))
if body(ev, 3) != b"index\n":
    print("FAIL: the next stream after the reset: %r" % ev)
    sys.exit(1)
PY
[ -e "$T/docs/up/h2.bin" ] && fail "the HTTP/2 upload past the limit created the file"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
