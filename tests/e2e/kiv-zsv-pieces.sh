#!/usr/bin/env bash
# Request bodies of unknown length reach Java engines: a chunked HTTP/1.1 upload and an HTTP/2
# (h2c) upload go to a version 2 engine as the request frame followed by version 2 pieces, the
# body byte-exact; a version 1 engine still gets a chunked upload whole, de-chunked, with a
# Content-Length.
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

*URI
u1          URI = "/one/",
            SvrType = ZSV,
            SvrName = zone
u2          URI = "/two/",
            SvrType = ZSV,
            SvrName = ztwo'

engine e1 --proto 1 --server zone --id eng-1 --record "$T/e1"
engine e2 --proto 2 --server ztwo --id eng-2 --record "$T/e2"
wait_until 20 'grep -q "^registered" "$T/e1.out" && grep -q "^registered" "$T/e2.out"' ||
  fail "engines not answered: $(cat "$T/e1.out" "$T/e2.out")"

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

# Chunked to the version 1 engine: de-chunked whole, with its length.
got=$(curl -s --max-time 15 -H 'Transfer-Encoding: chunked' --data-binary @"$T/up.data" "$URL/one/up")
[ "$got" = "engine eng-1 POST body=$n" ] || fail "chunked upload through the v1 engine: '$got'"
tail -c "$n" "$T/e1.1" | cmp -s - "$T/up.data" || fail "the chunked body reached the v1 engine changed"

stop_engines
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/*.out "$T"/log/* 2> /dev/null && fail "sanitizer report"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
