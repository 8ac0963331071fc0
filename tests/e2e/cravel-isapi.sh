#!/usr/bin/env bash
# ISAPI extensions run by the CGI server: a reply without a declared length gets the computed
# Content-Length; HEAD gets the header only; a declared length caps what is written; a 10-byte body
# shows cbTotalBytes 11 with the NUL inside cbAvailable; request code 2 fails with EINVAL;
# GetServerVariable wants room for the NUL; a pending result, output without a header, a missing
# object and a group-writable object give 500.
TEST_NAME="ISAPI extensions in the CGI server"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

EXT=$B/tests/unit/modules/ext_echo.so
[ -f "$EXT" ] || fail "the test extension is not built"
cravel_link
NODE_SECTIONS='
*SVRGROUP
cgigrp      SvrType = CGI

*SERVER
cgisvr      SvgName = cgigrp,
            MinProc = 1,
            MaxProc = 1

*URI
extu        URI = "/ext/",
            SvrType = CGI,
            SvrName = cgisvr'
node_config 1
mkdir -p "$T/docs/ext"
install -m 755 "$EXT" "$T/docs/ext/echo.so"
install -m 775 "$EXT" "$T/docs/ext/open.so"
node_boot
script_server_ready cgisvr
U="http://127.0.0.1:$PORT"

hdrs=$(curl -s -D - -o "$T/body" --max-time 10 "$U/ext/echo.so" | tr -d '\r')
grep -q '^HTTP/1.1 200' <<< "$hdrs" || fail "GET: want 200: $hdrs"
grep -qx 'X-Ext: yes' <<< "$hdrs" || fail "the extension's own header line is missing: $hdrs"
want="method=GET total=0 available=0 nul=0 got=0 sum=0"
[ "$(cat "$T/body")" = "$want" ] || fail "GET body: $(cat "$T/body")"
grep -qx "Content-Length: $(stat -c %s "$T/body")" <<< "$hdrs" || fail "computed Content-Length wrong: $hdrs"
grep -qi '^Transfer-Encoding' <<< "$hdrs" && fail "a computed length must not come chunked: $hdrs"

hdrs=$(curl -s -I --max-time 10 "$U/ext/echo.so" | tr -d '\r')
grep -q '^HTTP/1.1 200' <<< "$hdrs" && grep -q '^Content-Length: [1-9]' <<< "$hdrs" || fail "HEAD: $hdrs"
[ "$(curl -s -X HEAD --max-time 5 "$U/ext/echo.so" | wc -c)" = 0 ] || fail "HEAD carried a body"

out=$(curl -s --max-time 10 --data-binary 0123456789 "$U/ext/echo.so")
[ "$out" = "method=POST total=11 available=11 nul=1 got=11 sum=525" ] || fail "10-byte body: $out"
head -c 200000 /dev/zero | tr '\0' 'a' > "$T/big"
out=$(curl -s --max-time 20 --data-binary @"$T/big" "$U/ext/echo.so")
[ "$out" = "method=POST total=200001 available=$(sed -n 's/.*available=\([0-9]*\).*/\1/p' <<< "$out") nul=1 got=200001 sum=19400000" ] ||
  fail "200,000-byte body through ReadClient: $out"

[ "$(curl -s --max-time 10 "$U/ext/echo.so?len")" = 01234 ] || fail "declared Content-Length 5 did not cap the output"
[ "$(curl -s --max-time 10 "$U/ext/echo.so?code2")" = "code2 r=0 einval=1" ] || fail "request code 2 did not fail with EINVAL"
[ "$(curl -s --max-time 10 "$U/ext/echo.so?var")" = "short r=0 enomem=1 need=13; long r=1 value=/ext/echo.so size=13" ] ||
  fail "GetServerVariable: $(curl -s "$U/ext/echo.so?var")"

code() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"; }
for q in pending nohdr; do
  [ "$(code "$U/ext/echo.so?$q")" = 500 ] || fail "?$q: want 500"
done
[ "$(code "$U/ext/none.so")" = 404 ] || fail "missing object: want 404"
[ "$(code "$U/ext/open.so")" = 500 ] || fail "group-writable object: want 500"
[ "$(curl -s --max-time 10 "$U/ext/echo.so")" = "method=GET total=0 available=0 nul=0 got=0 sum=0" ] ||
  fail "the server did not serve on after the failures"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
