#!/usr/bin/env bash
# Java engines on the engine port: a version 1 engine and a version 2 engine register (the v2
# answer is 12 bytes, the statistics rows show id, name and connections), curl GET, HEAD and a
# POST reach them as OZP records and frames, their replies (whole, in pieces, with the error bit)
# reach curl, a
# forged OZP-SSL header and a bare Basic header never reach an engine, and the engines hear
# DOWN when the node stops.
TEST_NAME="requests through Java engines"
source "$OV_SOURCE_DIR/tests/e2e/lib/zsv_env.bash"
zsv_node '
*SVRGROUP
zsvg        SvrType = ZSV

*SERVER
zone        SvgName = zsvg,
            MaxProc = 4
ztwo        SvgName = zsvg,
            MaxProc = 4
zerr        SvgName = zsvg,
            MaxProc = 2

*URI
u1          URI = "/one/",
            SvrType = ZSV,
            SvrName = zone
u2          URI = "/two/",
            SvrType = ZSV,
            SvrName = ztwo
u3          URI = "/err/",
            SvrType = ZSV,
            SvrName = zerr'

engine e1 --proto 1 --server zone --id eng-1 --name One --record "$T/e1"
engine e2 --proto 2 --server ztwo --id eng-2 --name Two --record "$T/e2" --reply pieces
engine e3 --proto 2 --server zerr --id eng-3 --record "$T/e3" --reply error
wait_until 20 'grep -q "^registered" "$T/e1.out" && grep -q "^registered" "$T/e2.out" && grep -q "^registered" "$T/e3.out"' ||
  fail "engines not answered: $(cat "$T/e1.out" "$T/e2.out")"
grep -q "^registered msgtype=1101 .*svri=0" "$T/e1.out" || fail "v1 answer: $(cat "$T/e1.out")"
grep -q "^registered msgtype=1101 len=12 .*svri=1" "$T/e2.out" || fail "v2 answer (12 bytes): $(cat "$T/e2.out")"
rows="$(peek zsv 0 0; peek zsv 0 1; peek zsv 0 2)"
grep -q "^0 [0-2] 1 eng-1 One$" <<< "$rows" || fail "statistics row of the v1 engine: $rows"
grep -q "^1 [0-2] 1 eng-2 Two$" <<< "$rows" || fail "statistics row of the v2 engine: $rows"

URL=http://127.0.0.1:$PORT
got=$(curl -s --max-time 10 -H "OZP-SSL-CLIENT-CERT: x" -u alice:pw "$URL/one/hello?a=1")
[ "$got" = "engine eng-1 GET body=0" ] || fail "GET through the v1 engine: '$got'"
rec=$(cat "$T/e1.1")
grep -q "0014R/one/hello?a=1" <<< "$rec" || fail "R record: $(tr '\t' ' ' <<< "$rec")"
grep -q "0008PHTTP/1.1" <<< "$rec" || fail "P record: $(tr '\t' ' ' <<< "$rec")"
grep -q "OZP-SSL-CLIENT-CERT" <<< "$rec" && fail "a client's OZP-SSL header reached the engine"
grep -q "REMOTE_USER" <<< "$rec" && fail "REMOTE_USER from a bare Basic header"
grep -q "AUTH_TYPE"$'\t'"Basic" <<< "$rec" || fail "AUTH_TYPE missing: $(tr '\t' ' ' <<< "$rec")"

code=$(curl -s --max-time 10 -o "$T/head.body" -w '%{http_code}' -I "$URL/one/head")
[ "$code" = 200 ] || fail "HEAD through the v1 engine: $code"
grep -q "0004MHEAD" "$T/e1.2" || fail "HEAD record: $(tr '\t' ' ' < "$T/e1.2")"

head -c 76800 /dev/urandom | base64 -w0 > "$T/post.data"  # 100 KiB
n=$(wc -c < "$T/post.data")
got=$(curl -s --max-time 10 --data-binary @"$T/post.data" "$URL/one/post")
[ "$got" = "engine eng-1 POST body=$n" ] || fail "POST through the v1 engine: '$got'"
tail -c "$n" "$T/e1.3" | cmp -s - "$T/post.data" || fail "the POST body reached the engine changed"

got=$(curl -s --max-time 10 "$URL/two/x?q=2")
case "$got" in
  "engine eng-2 v2 method=1 bytes="*) ;;
  *) fail "GET through the v2 engine (reply in pieces): '$got'" ;;
esac
grep -q "q=2" "$T/e2.1" || fail "the query did not reach the v2 engine"

# An answer with the error bit: its status and text reach the client.
code=$(curl -s --max-time 10 -o "$T/err.body" -w '%{http_code}' "$URL/err/x")
[ "$code" = 500 ] || fail "error answer of the v2 engine: $code $(cat "$T/err.body")"
grep -q "^engine eng-3 v2 method=1" "$T/err.body" || fail "error answer's text: $(cat "$T/err.body")"

node_halt
wait_until 15 'grep -q "^down" "$T/e1.out" && grep -q "^down" "$T/e2.out" && grep -q "^down" "$T/e3.out"' ||
  fail "engines not told DOWN: $(cat "$T/e1.out" "$T/e2.out")"
stop_engines
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/*.out "$T"/log/* 2> /dev/null && fail "sanitizer report"
node_check_clean
echo "PASS: $TEST_NAME"
