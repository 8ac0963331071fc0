#!/usr/bin/env bash
# Real clients against a booted node: refusals of the request reader with their statuses and the
# error-log record, 100 Continue before a large body only for HTTP/1.1, and keep-alive kept
# across 404 replies for missing files on one connection.
TEST_NAME="HTTP/1 intake answers real clients"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

NODE_EXTRA='ErrorLog = "errlog", KeepAliveErrorStatusCode = "404",'
NODE_SECTIONS="*LOGGING
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

# raw BYTES: what the node answers to BYTES on one connection (until it closes or goes quiet).
raw() {
  python3 - "$PORT" "$1" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(sys.argv[2].encode().decode("unicode_escape").encode("latin-1"))
s.settimeout(2)
out = b""
try:
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
except socket.timeout:
    pass
sys.stdout.write(out.decode("latin-1"))
PY
}
status_of() { raw "$1" | head -1 | tr -d '\r'; }

while IFS='|' read -r want req; do
  got=$(status_of "$req")
  case "$got" in "HTTP/1.1 $want"*) ;; *) fail "request ${req:0:40}...: want $want, got '$got'" ;; esac
done <<'CASES'
400|GET / HTTP/1.1\r\n\r\n
501|FOO / HTTP/1.1\r\nHost: x\r\n\r\n
505|GET / HTTP/2.0\r\nHost: x\r\n\r\n
417|GET / HTTP/1.1\r\nHost: x\r\nExpect: x\r\n\r\n
413|POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n
400|POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n
CASES
if command -v nc > /dev/null; then
  got=$(printf 'GET / HTTP/1.1\r\n\r\n' | timeout 5 nc -q 2 127.0.0.1 "$PORT" | head -1 | tr -d '\r')
  [ "${got:0:12}" = "HTTP/1.1 400" ] || fail "nc without Host: got '$got'"
fi

# Two requests on one connection: both answered (404, no such files), the connection kept.
two=$(raw 'GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n')
[ "$(grep -c '^HTTP/1.1 404' <<< "$two")" = 2 ] || fail "two pipelined requests: $two"

# 100 Continue before a 1 MiB body on HTTP/1.1, never on HTTP/1.0.
head -c 1048576 /dev/zero > "$T/body"
curl -sv --max-time 20 -H 'Expect: 100-continue' --data-binary @"$T/body" "http://127.0.0.1:$PORT/up" \
  > /dev/null 2> "$T/curl11.err" || true
grep -q '< HTTP/1.1 100 Continue' "$T/curl11.err" || fail "no 100 Continue: $(tail -20 "$T/curl11.err")"
grep -q '< HTTP/1.1 404' "$T/curl11.err" || fail "no final reply after the body: $(tail -20 "$T/curl11.err")"
curl -sv --http1.0 --max-time 20 -H 'Expect: 100-continue' --data-binary @"$T/body" "http://127.0.0.1:$PORT/up" \
  > /dev/null 2> "$T/curl10.err" || true
grep -q '100 Continue' "$T/curl10.err" && fail "100 Continue sent to an HTTP/1.0 client"
grep -q '< HTTP/1.1 404' "$T/curl10.err" || fail "HTTP/1.0 upload got no reply: $(tail -20 "$T/curl10.err")"

node_halt
# The manager buffers error-log records; they are on disk once it has stopped.
grep -q "ERR-00055" "$T"/log/error*.log 2>/dev/null ||
  fail "no ERR-00055 in the error log: $(cat "$T"/log/error*.log 2>/dev/null | tail -5)"
node_check_clean
echo "PASS: $TEST_NAME"
