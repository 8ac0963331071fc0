#!/usr/bin/env bash
# Compression of finished SSI pages: a page of a type in the SERVER's Compression reaches curl
# as one gzip member with its coded length and ISIZE, and decodes to the expanded page byte for
# byte; a client without gzip and a HEAD get the plain reply.
TEST_NAME="SSI page compression through a booted node"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

VOLD=$B/vold/vold
[ -x "$VOLD" ] || fail "vold is not built"
command -v curl > /dev/null || fail "curl is missing"
ln -sf "$VOLD" "$T/bin/vold"
NODE_SECTIONS='
*SVRGROUP
ssigrp      SvrType = SSI

*SERVER
ssisvr      SvgName = ssigrp,
            MinProc = 1,
            MaxProc = 1,
            Compression = "text/html",
            CompressionMinSize = 100

*EXT
shtml       Extension = "shtml",
            MimeType = "text/html",
            SvrType = SSI,
            SvrName = ssisvr'
node_config 1
mkdir -p "$T/docs/s"
python3 -c 'import sys; sys.stdout.write("".join("<p>line %05d of the page</p>\n" % i for i in range(700)))' > "$T/part.html"
{ echo '<!--#set var="who" value="gzip" -->'; cat "$T/part.html"; echo '<b><!--#echo var="who" --></b>'; } > "$T/docs/s/page.shtml"
{ echo; cat "$T/part.html"; echo '<b>gzip</b>'; } > "$T/want"
node_boot
script_server_ready ssisvr
U="http://127.0.0.1:$PORT"
# The process is up before it has registered with the handler, which answers 503 until then.
wait_until 20 '[ "$(curl -s -o /dev/null -w "%{http_code}" --max-time 5 "$U/s/page.shtml")" = 200 ]' ||
  fail "the SSI page never answered 200"

curl -s --max-time 10 --raw -H 'Accept-Encoding: gzip' -D "$T/h1" -o "$T/raw" "$U/s/page.shtml" || fail "compressed GET failed"
tr -d '\r' < "$T/h1" > "$T/h"
grep -qi '^Content-Encoding: gzip$' "$T/h" || fail "page not gzip-coded: $(cat "$T/h")"
# A finished page is one piece: one gzip member with the coded length.
grep -qx "Content-Length: $(stat -c %s "$T/raw")" "$T/h" || fail "coded length is not the gzip member's: $(cat "$T/h")"
[ "$(head -c 4 "$T/raw" | od -An -tx1 | tr -d ' ')" = 1f8b0800 ] || fail "body is not a gzip member"
[ "$(tail -c 4 "$T/raw" | od -An -tu4 | tr -d ' ')" = "$(stat -c %s "$T/want")" ] || fail "ISIZE is not the page's length"
curl -s --max-time 10 --compressed -o "$T/got" "$U/s/page.shtml" || fail "curl --compressed failed"
cmp -s "$T/got" "$T/want" || fail "decoded page differs from the expanded page ($(stat -c %s "$T/got") vs $(stat -c %s "$T/want") bytes)"

hdrs=$(curl -s --max-time 10 -D - -o "$T/plain" "$U/s/page.shtml" | tr -d '\r')
grep -qi '^Content-Encoding' <<< "$hdrs" && fail "a client without gzip got a coded page"
grep -qx "Content-Length: $(stat -c %s "$T/want")" <<< "$hdrs" || fail "plain page length: $hdrs"
cmp -s "$T/plain" "$T/want" || fail "plain page differs"
hdrs=$(curl -s -I --max-time 10 -H 'Accept-Encoding: gzip' "$U/s/page.shtml" | tr -d '\r')
grep -q '^HTTP/1.1 200' <<< "$hdrs" && ! grep -qi '^Content-Encoding' <<< "$hdrs" || fail "HEAD: $hdrs"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
