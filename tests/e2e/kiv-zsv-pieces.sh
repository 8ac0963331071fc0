#!/usr/bin/env bash
# Request bodies still arriving reach Java engines: a chunked HTTP/1.1 upload and an HTTP/2
# (h2c) upload go to a version 2 engine as the request frame followed by version 2 pieces, the
# body byte-exact; a malformed chunk after the request went ahead gives 400 and CLIENT_CLOSED on
# the engine's channel; a version 1 engine still gets a chunked upload whole, de-chunked, with a
# Content-Length, and an h2c upload whole.
TEST_NAME="request bodies in pieces to Java engines"
source "$OV_SOURCE_DIR/tests/e2e/lib/zsv_env.bash"
command -v nghttp > /dev/null || fail "nghttp is missing"
NODE_EXTRA='Http2Flag = Y,'
zsv_node '
*SVRGROUP
zsvg        SvrType = ZSV

*SERVER
zone        SvgName = zsvg,
            MaxProc = 2
ztwo        SvgName = zsvg,
            MaxProc = 2
zbad        SvgName = zsvg,
            MaxProc = 2

*URI
u1          URI = "/one/",
            SvrType = ZSV,
            SvrName = zone
u2          URI = "/two/",
            SvrType = ZSV,
            SvrName = ztwo
u3          URI = "/bad/",
            SvrType = ZSV,
            SvrName = zbad'

engine e1 --proto 1 --server zone --id eng-1 --record "$T/e1"
engine e2 --proto 2 --server ztwo --id eng-2 --record "$T/e2"
engine e3 --proto 2 --server zbad --id eng-3 --reply silent
wait_until 20 'grep -q "^registered" "$T/e1.out" && grep -q "^registered" "$T/e2.out" && grep -q "^registered" "$T/e3.out"' ||
  fail "engines not answered: $(cat "$T/e1.out" "$T/e2.out" "$T/e3.out")"
engine ch3 --proto 1 --server zbad --id eng-3 --channel
wait_until 20 'grep -q "^registered" "$T/ch3.out"' || fail "channel not answered: $(cat "$T/ch3.out")"

URL=http://127.0.0.1:$PORT
head -c 300000 /dev/urandom > "$T/up.data"
n=$(wc -c < "$T/up.data")

# Chunked to the version 2 engine: the request goes ahead, the rest follows as pieces.
code=$(curl -s --max-time 15 -o "$T/c2.body" -w '%{http_code}' -H 'Transfer-Encoding: chunked' \
  --data-binary @"$T/up.data" "$URL/two/up")
[ "$code" = 200 ] || fail "chunked upload through the v2 engine: $code $(cat "$T/c2.body")"
grep -q "^request 1 .*pieces=[1-9]" "$T/e2.out" || fail "no version 2 pieces: $(cat "$T/e2.out")"
cmp -s "$T/e2.1.body" "$T/up.data" || fail "the chunked body reached the v2 engine changed ($(wc -c < "$T/e2.1.body") of $n bytes)"
# Header 28 (Transfer-Encoding) says chunked; no body-length attribute (11) is sent.
grep -qa $'\x1c\x00\x07chunked' "$T/e2.1" || fail "Transfer-Encoding header missing in the v2 request"

# The same upload over h2c.
nghttp -n -d "$T/up.data" "$URL/two/h2" > "$T/h2.out" 2>&1 || fail "h2c upload: $(cat "$T/h2.out")"
wait_until 10 'grep -q "^request 2 " "$T/e2.out"' || fail "the h2c upload did not reach the engine: $(cat "$T/e2.out")"
grep -q "^request 2 .*pieces=[1-9]" "$T/e2.out" || fail "h2c upload without pieces: $(cat "$T/e2.out")"
cmp -s "$T/e2.2.body" "$T/up.data" || fail "the h2c body reached the v2 engine changed ($(wc -c < "$T/e2.2.body") of $n bytes)"

# A malformed chunk after the request went ahead: the client gets 400 and the engine hears on
# its administration channel that the client left. The client sends the bad chunk once the
# handler's row of the server counts the request as handed to the engine (it waits 20 s at most
# for the word).
python3 - "$PORT" "$T/go.bad" > "$T/bad.out" 2>&1 << 'PY' &
import os, socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"POST /bad/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")
end = time.monotonic() + 20
while not os.path.exists(sys.argv[2]) and time.monotonic() < end:
    time.sleep(0.05)
s.sendall(b"zz\r\n")
got = b""
while True:
    d = s.recv(4096)
    if not d:
        break
    got += d
assert got.startswith(b"HTTP/1.1 400"), got[:200]
PY
BAD=$!
wait_until 20 '[ "$(svr_counts zbad | cut -d" " -f1)" = 1 ]' ||
  fail "the request did not go ahead to the engine (handed answered queued: $(svr_counts zbad))"
: > "$T/go.bad"
wait "$BAD" || fail "malformed chunk mid-body: $(cat "$T/bad.out")"
wait_until 10 'grep -q "^client_closed" "$T/ch3.out"' || fail "no CLIENT_CLOSED on the channel: $(cat "$T/ch3.out")"

# Chunked to the version 1 engine: de-chunked whole, with its length.
got=$(curl -s --max-time 15 -H 'Transfer-Encoding: chunked' --data-binary @"$T/up.data" "$URL/one/up")
[ "$got" = "engine eng-1 POST body=$n" ] || fail "chunked upload through the v1 engine: '$got'"
tail -c "$n" "$T/e1.1" | cmp -s - "$T/up.data" || fail "the chunked body reached the v1 engine changed"

# The h2c upload to the version 1 engine: handed over whole once complete.
nghttp -n -d "$T/up.data" "$URL/one/h2" > "$T/h2v1.out" 2>&1 || fail "h2c upload to v1: $(cat "$T/h2v1.out")"
wait_until 10 'grep -q "^request 2 " "$T/e1.out"' || fail "the h2c upload did not reach the v1 engine: $(cat "$T/e1.out")"
grep -q "0004MPOST" "$T/e1.2" || fail "h2c request record: $(head -c 300 "$T/e1.2" | tr '\t' ' ')"
tail -c "$n" "$T/e1.2" | cmp -s - "$T/up.data" || fail "the h2c body reached the v1 engine changed"

stop_engines
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/*.out "$T"/log/* 2> /dev/null && fail "sanitizer report"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
