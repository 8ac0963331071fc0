#!/usr/bin/env bash
# Compression of Java-engine replies by the handler: a 200,000-byte text/html reply (with a
# charset parameter) sent by the engine in 16,000-byte pieces reaches curl gzip-coded and chunked
# without Content-Length and decodes to the engine's bytes; a client without gzip, an HTTP/1.0
# client and a HEAD get the reply plain; CompressionMinSize 1024 keeps a 1,000-byte reply plain
# but not one without Content-Length; a reply the engine coded itself passes unchanged; two
# compressed replies share a kept connection; a 5 MB reply read by a client that stalls first
# (the engine is stopped while the pieces wait) still decodes byte for byte.
TEST_NAME="compression of Java-engine replies"
source "$OV_SOURCE_DIR/tests/e2e/lib/zsv_env.bash"
servers='' uris=''
for s in zh zb zs zn zc; do
  servers+="
$s          SvgName = zsvg,
            MaxProc = 2,
            Compression = \"text/html\",
            CompressionMinSize = 1024"
  uris+="
u$s         URI = \"/$s/\",
            SvrType = ZSV,
            SvrName = $s"
done
zsv_node "
*SVRGROUP
zsvg        SvrType = ZSV

*SERVER$servers

*URI$uris"

engine eh --proto 1 --server zh --id eng-h --body 200000 --ctype 'text/html; charset=utf-8'
engine eb --proto 1 --server zb --id eng-b --body 5000000 --ctype text/html --seconds 60
engine es --proto 1 --server zs --id eng-s --body 1000 --ctype text/html
engine en --proto 1 --server zn --id eng-n --body 1000 --ctype text/html --no-length
engine ec --proto 1 --server zc --id eng-c --body 3000 --ctype text/html --coded
all_registered() { for e in eh eb es en ec; do grep -q "^registered" "$T/$e.out" || return 1; done; }
wait_until 20 all_registered ||
  fail "engines not registered: $(cat "$T"/e?.out)"

page() { python3 -c 'import sys
n = int(sys.argv[1]); b = "".join("%08d engine text line of the page\n" % i for i in range(n // 20 + 1))
sys.stdout.write(b[:n])' "$1"; }
page 200000 > "$T/page200k"
page 1000 > "$T/page1k"
U=http://127.0.0.1:$PORT

curl -s --max-time 20 --compressed -D "$T/h1" -o "$T/out1" "$U/zh/p" || fail "GET of the text/html reply failed"
grep -qi '^content-encoding: gzip' "$T/h1" || fail "text/html; charset=utf-8 not compressed: $(cat "$T/h1")"
grep -qi '^transfer-encoding: chunked' "$T/h1" || fail "compressed reply not chunked: $(cat "$T/h1")"
grep -qi '^content-length' "$T/h1" && fail "compressed reply kept its Content-Length: $(cat "$T/h1")"
cmp -s "$T/page200k" "$T/out1" || fail "compressed reply does not decode to the engine's bytes"
curl -s --max-time 20 -H 'Accept-Encoding: gzip' -o "$T/raw1.gz" "$U/zh/p"
[ "$(head -c 10 "$T/raw1.gz" | od -An -tx1 | tr -d ' \n')" = 1f8b0800000000000003 ] || fail "gzip header bytes"
[ "$(tail -c 4 "$T/raw1.gz" | od -An -tu4 | tr -d ' ')" = 200000 ] || fail "ISIZE is not 200000"
[ "$(stat -c %s "$T/raw1.gz")" -lt 100000 ] || fail "the gzip body is not smaller than the page"

curl -s --max-time 20 --compressed "$U/zh/a" "$U/zh/b" > "$T/two" || fail "two GETs on one connection failed"
cat "$T/page200k" "$T/page200k" | cmp -s - "$T/two" || fail "second compressed reply on a kept connection differs"

curl -s --max-time 20 -D "$T/h2" -o "$T/out2" "$U/zh/p"
grep -qi '^content-encoding' "$T/h2" && fail "a client without gzip got a compressed reply"
cmp -s "$T/page200k" "$T/out2" || fail "plain reply differs"
curl -s --max-time 20 --http1.0 -H 'Accept-Encoding: gzip' -D "$T/h3" -o "$T/out3" "$U/zh/p"
grep -qi '^content-encoding' "$T/h3" && fail "an HTTP/1.0 client got a compressed reply"
cmp -s "$T/page200k" "$T/out3" || fail "HTTP/1.0 reply differs"
curl -s --max-time 20 -I -H 'Accept-Encoding: gzip' -D "$T/h4" -o /dev/null "$U/zh/p"
grep -q '^HTTP/1.1 200' "$T/h4" || fail "HEAD: $(cat "$T/h4")"
grep -qi '^content-encoding' "$T/h4" && fail "a HEAD reply was given a Content-Encoding: $(cat "$T/h4")"
grep -qi '^content-length: 200000' "$T/h4" || fail "HEAD lost its Content-Length: $(cat "$T/h4")"

curl -s --max-time 20 --compressed -D "$T/h5" -o "$T/out5" "$U/zs/p"
grep -qi '^content-encoding' "$T/h5" && fail "1,000 bytes below CompressionMinSize 1024 were compressed"
cmp -s "$T/page1k" "$T/out5" || fail "small reply differs"
curl -s --max-time 20 --compressed -D "$T/h6" -o "$T/out6" "$U/zn/p"
grep -qi '^content-encoding: gzip' "$T/h6" || fail "a reply without Content-Length was not compressed: $(cat "$T/h6")"
cmp -s "$T/page1k" "$T/out6" || fail "reply without Content-Length differs"

curl -s --max-time 20 -H 'Accept-Encoding: gzip' -D "$T/h7" -o "$T/out7" "$U/zc/p"
[ "$(grep -ci '^content-encoding' "$T/h7")" = 1 ] || fail "an engine-coded reply got a second coding: $(cat "$T/h7")"
page 3000 | cmp -s - "$T/out7" || fail "an engine-coded reply was changed"

# A reader that stalls: the handler stops reading the engine while pieces wait, then relays all.
err=$(python3 "$OV_SOURCE_DIR/tests/e2e/lib/gzip_stalled_get.py" "$PORT" /zb/big "$T/big.out" 2>&1) ||
  fail "5 MB reply through a stalled reader: $err"
page 5000000 | cmp -s - "$T/big.out" || fail "5 MB reply through a stalled reader does not decode to the engine's bytes"
code=$(curl -s --max-time 20 -o /dev/null -w '%{http_code}' --compressed "$U/zb/again")
[ "$code" = 200 ] || fail "the engine's connection was not released after the big reply: $code"

node_halt
stop_engines
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/*.out "$T"/log/* 2> /dev/null && fail "sanitizer report"
node_check_clean
echo "PASS: $TEST_NAME"
