#!/usr/bin/env bash
# PHP pages through an engine module in a booted node: the module double serves pages from its
# page scripts. A page without Content-Length arrives chunked over HTTP/1.1 with 8-digit sizes and
# the last chunk; over HTTP/1.0 whole and closed; HEAD gets no body; the module never sees the
# Authorization header; a module reporting version 2 stops its tefa at start with CRAVEL-00081.
TEST_NAME="PHP pages through an engine module"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

TEFA=$B/tefa/tefa
V1=$B/tests/libsapi_double_v1.so
V2=$B/tests/libsapi_double_v2.so
[ -x "$TEFA" ] || fail "tefa is not built"
[ -f "$V1" ] && [ -f "$V2" ] || fail "the engine module doubles are not built"
command -v curl > /dev/null || fail "curl is missing"
ln -sf "$TEFA" "$T/bin/tefa"

NODE_SECTIONS="
*SVRGROUP
sapigrp     SvrType = PHP,
            UseSAPI = Y,
            SapiModulePath = \"$V1\"
oldgrp      SvrType = PHP,
            UseSAPI = Y,
            SapiModulePath = \"$V2\"

*SERVER
sapisvr     SvgName = sapigrp,
            MinProc = 1,
            MaxProc = 1
oldsvr      SvgName = oldgrp,
            MinProc = 1,
            MaxProc = 1

*URI
sapiu       URI = \"/sapi/\",
            SvrType = PHP,
            SvrName = sapisvr

*URI
oldu        URI = \"/old/\",
            SvrType = PHP,
            SvrName = oldsvr"
node_config 1

D=$T/docs
mkdir -p "$D/sapi" "$D/old"
printf 'X-Double-Repeat: 2500\nX-Double-Piece: 1024\n\nx' > "$D/sapi/big.php"
printf 'X-Double-Dump: 1\n\n' > "$D/sapi/dump.php"
printf '\n\nold' > "$D/old/page.php"
chmod 755 "$D"/sapi/*.php "$D"/old/*.php

node_boot
script_server_ready sapisvr
U="http://127.0.0.1:$PORT"
wait_until 20 '[ "$(curl -s -o /dev/null -w "%{http_code}" "$U/sapi/big.php")" = 200 ]' || fail "big.php never 200"

# HTTP/1.1: chunked with 8-digit upper-case sizes, ended by the last chunk.
raw=$(curl -s --raw -D "$T/h" "$U/sapi/big.php" | od -An -c | tr -d ' \n')
grep -qi '^Transfer-Encoding: chunked' "$T/h" || fail "HTTP/1.1 page not chunked: $(cat "$T/h")"
grep -q '^00000400\\r\\n' <<< "$raw" || fail "first chunk size is not 00000400: ${raw:0:40}"
grep -q '\\r\\n000001C4\\r\\n' <<< "$raw" || fail "no 000001C4 chunk"
grep -q '\\r\\n0\\r\\n\\r\\n$' <<< "$raw" || fail "no last chunk: ${raw: -40}"
[ "$(curl -s "$U/sapi/big.php")" = "$(printf '%2500s' '' | tr ' ' x)" ] || fail "dechunked body differs"

# HTTP/1.0: the body as it is, and the connection closed after it.
curl -s -0 -D "$T/h0" -o "$T/b0" "$U/sapi/big.php"
grep -qi 'chunked' "$T/h0" && fail "HTTP/1.0 reply chunked"
[ "$(stat -c %s "$T/b0")" = 2500 ] || fail "HTTP/1.0 body is $(stat -c %s "$T/b0") bytes"
grep -qi '^Connection: close' "$T/h0" || fail "HTTP/1.0 reply not closed: $(cat "$T/h0")"

# HEAD: headers only, then a GET on the same connection is answered whole.
out=$(python3 "$OV_SOURCE_DIR/tests/e2e/lib/raw_exchange.py" --timeout 3 "$PORT" \
  "HEAD /sapi/big.php HTTP/1.1\r\nHost: a\r\n\r\nGET /sapi/big.php HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
[ "$(grep -c '^HTTP/1.1 200' <<< "$out")" = 2 ] || fail "HEAD then GET: $(head -c 400 <<< "$out")"
awk '/^HTTP\/1.1 200/ { n++ } n == 1 && /^0000/ { bad = 1 } END { exit bad }' <<< "$out" || fail "HEAD carried body bytes"
grep -q '^000001C4' <<< "$out" || fail "the GET after HEAD lost its body"

# The module reads the request; credentials stay hidden.
out=$(curl -s -H 'Authorization: Basic dXNlcjpwdw==' -H 'X-Seen: yes' --data 'a=1' "$U/sapi/dump.php?q=2")
grep -qx 'body=a=1' <<< "$out" || fail "module did not read the body: $out"
grep -qx 'query=q=2' <<< "$out" || fail "module query: $out"
grep -qx 'X-Seen=yes' <<< "$out" || fail "module did not see X-Seen: $out"
grep -q '^Authorization=' <<< "$out" && fail "Authorization reached the module"
grep -q 'dXNlcjpwdw' <<< "$out" && fail "the credentials reached the module"

# The version-2 module never serves: its process ends at start.
wait_until 20 'mox_lines | grep -q "CRAVEL-00081.*Module version=2, expected version=1"' || fail "no CRAVEL-00081 for version 2"
mox_lines | grep -q "CRAVEL-00077" || fail "no CRAVEL-00077 after the refused module"
code=$(curl -s -o /dev/null -w '%{http_code}' "$U/old/page.php")
[ "$code" = 200 ] && fail "a page was served by the refused module"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
