#!/usr/bin/env bash
# A chunked request body reaches the back end in one framing, whatever form of it the client's
# reader accepted: bare LF lines, a blank after the size, a 20-digit zero-padded size, upper-case
# hex, extensions, trailer fields (a Content-Length among them) become plain lower-case hex sizes
# and CR LF lines, with no extension and no trailer field; also when the body comes in pieces
# a second apart, and when the next request follows it in the same packet.
TEST_NAME="reverse proxy re-frames chunked request bodies"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

upstream_start record_upstream.py

proxy_node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
HANDLER=$(kiv_pids)

n=0
HEAD='POST /p/up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n'
# send PIECE...: the pieces one second apart on one connection; what came back in $T/out.
send() {
  python3 - "$PORT" "$@" > "$T/out" << 'PY'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
for k, piece in enumerate(sys.argv[2:]):
    if k:
        time.sleep(1)
    s.sendall(piece.encode().decode("unicode_escape").encode("latin-1"))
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
# check WHAT WANT: the next request the back end got carries the body WANT (escapes), chunked
# once and with no length.
check() {
  n=$((n + 1))
  local req=$ULOG.$n
  wait_until 50 "[ -f '$req' ]" || fail "$1: the request never reached the back end: $(head -c 300 "$T/out")"
  python3 - "$req" "$2" << 'PY' || fail "$1: the back end got $(cat -A "$req")"
import sys
data = open(sys.argv[1], "rb").read()
want = sys.argv[2].encode().decode("unicode_escape").encode("latin-1")
head, _, body = data.partition(b"\r\n\r\n")
fields = [l.split(b":")[0].lower() for l in head.split(b"\r\n")[1:]]
ok = body == want and fields.count(b"transfer-encoding") == 1 and b"content-length" not in fields
ok = ok and b"\r\nTransfer-Encoding: chunked\r\n" in head + b"\r\n"
sys.exit(0 if ok else 1)
PY
}

CANON='3\r\nabc\r\n0\r\n\r\n'
while IFS='|' read -r what body want; do
  send "$HEAD"'Connection: close\r\n\r\n'"$body"
  grep -q '^HTTP/1.1 200 ' "$T/out" || fail "$what: $(head -1 "$T/out")"
  check "$what" "${want:-$CANON}"
done << 'ROWS'
canonical|3\r\nabc\r\n0\r\n\r\n|
bare LF lines|3\nabc\n0\n\n|
a blank after the size|3 \r\nabc\r\n0 \r\n\r\n|
20 digits zero-padded|00000000000000000003\r\nabc\r\n00000000000000000000\r\n\r\n|
extensions|3;a=b\r\nabc\r\n0;last="y z"\r\n\r\n|
trailer fields|3\r\nabc\r\n0\r\nX-Trail: 1\r\nContent-Length: 50\r\nTransfer-Encoding: gzip\r\n\r\n|
upper-case hex|A\r\n0123456789\r\n0\r\n\r\n|a\r\n0123456789\r\n0\r\n\r\n
ROWS

# In pieces a second apart: the size line, the data and the end each cut across reads.
send "$HEAD"'Connection: close\r\n\r\n5\r\nhel' 'lo\n000' 'A;e=1\r\n0123456789\r\n0\nX: 1\n' '\n'
grep -q '^HTTP/1.1 200 ' "$T/out" || fail "a body in pieces: $(head -1 "$T/out")"
check "a body in pieces" '5\r\nhello\r\na\r\n0123456789\r\n0\r\n\r\n'

# The next request right behind the body is a request of its own, never part of the body.
send "$HEAD"'\r\n3\nabc\n0\nContent-Length: 40\n\nGET /p/next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n'
[ "$(grep -o 'HTTP/1.1 200 ' "$T/out" | wc -l)" = 2 ] || fail "a request behind a chunked body: $(cat -A "$T/out")"
check "a body with a request behind it" "$CANON"
n=$((n + 1))
wait_until 50 "[ -f '$ULOG.$n' ]" || fail "the request behind the body never reached the back end"
head -n 1 "$ULOG.$n" | grep -q '^GET /svc/next HTTP/1.1' || fail "the request behind the body: $(cat -A "$ULOG.$n")"

[ "$(kiv_pids)" = "$HANDLER" ] || fail "the handler was restarted: $HANDLER, now $(kiv_pids)"
! mox_lines | grep -E -q 'AddressSanitizer|runtime error' || fail "a sanitizer report: $(mox_lines | grep -E -A5 'AddressSanitizer|runtime error' | head -20)"
node_halt
echo "PASS: $TEST_NAME"
