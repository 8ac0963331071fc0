#!/usr/bin/env bash
# Compression of proxied responses: a route listing text/html gzip-codes a 4,997-byte page sent by
# Content-Length and one sent in chunks (both decode to the back end's bytes and lose the page's
# Content-Length); CompressionMinSize 1000 keeps a shorter page plain; a client without gzip, an
# HTTP/1.0 client, a HEAD and a type outside the list get the response plain; a route without
# Compression never compresses; two compressed responses share a kept connection; a 3 MB page
# read by a client that stalls first still decodes byte for byte, and the route serves on after.
TEST_NAME="compression of proxied responses"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

upstream_start
NODE_SECTIONS="*REVERSE_PROXY
gz          PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\",
            Compression = \"text/html\",
            CompressionMinSize = 1000
plain       PathPrefix = \"/q\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\""
node_config 1
node_boot
U=http://127.0.0.1:$PORT

page() { python3 -c 'import sys
n = int(sys.argv[1]); b = "".join("%08d engine text line of the page\n" % i for i in range(n // 20 + 1))
sys.stdout.write(b[:n])' "$1"; }
printf '<p>%s</p>\n' "$(head -c 4989 /dev/zero | tr '\0' x)" > "$T/big.html"  # the back end's page

for framing in cl chunked; do
  curl -s --max-time 20 --compressed -D "$T/h.$framing" -o "$T/out.$framing" "$U/p/html-big-$framing" ||
    fail "GET html-big-$framing failed"
  grep -qi '^content-encoding: gzip' "$T/h.$framing" || fail "$framing text/html not compressed: $(cat "$T/h.$framing")"
  # A response read whole is sent with the gzip length, one read in pieces chunked.
  grep -qi '^content-length: 4997' "$T/h.$framing" && fail "$framing: compressed response kept the page's length"
  cmp -s "$T/big.html" "$T/out.$framing" || fail "$framing: compressed response does not decode to the page"
done
curl -s --max-time 20 -H 'Accept-Encoding: gzip' -o "$T/raw.gz" "$U/p/html-big-cl"
[ "$(head -c 10 "$T/raw.gz" | od -An -tx1 | tr -d ' \n')" = 1f8b0800000000000003 ] || fail "gzip header bytes"
[ "$(tail -c 4 "$T/raw.gz" | od -An -tu4 | tr -d ' ')" = 4997 ] || fail "ISIZE is not the page's 4,997 bytes"

curl -s --max-time 20 --compressed "$U/p/html-big-cl" "$U/p/html-big-chunked" > "$T/two" ||
  fail "two GETs on one connection failed"
cat "$T/big.html" "$T/big.html" | cmp -s - "$T/two" || fail "second compressed response on a kept connection differs"

check_plain() {  # name, curl arguments...: the response has no Content-Encoding
  local name=$1
  shift
  curl -s --max-time 20 -D "$T/h.$name" -o "$T/out.$name" "$@" || fail "$name: curl failed"
  grep -qi '^content-encoding' "$T/h.$name" && fail "$name was compressed: $(cat "$T/h.$name")"
  return 0
}
check_plain small --compressed "$U/p/html-cl"
grep -q 'backend.internal' "$T/out.small" || fail "the short page's body changed"
check_plain nogzip "$U/p/html-big-cl"
cmp -s "$T/big.html" "$T/out.nogzip" || fail "plain response differs"
check_plain http10 --http1.0 -H 'Accept-Encoding: gzip' "$U/p/html-big-cl"
cmp -s "$T/big.html" "$T/out.http10" || fail "HTTP/1.0 response differs"
check_plain head -I -H 'Accept-Encoding: gzip' "$U/p/html-big-cl"
grep -qi '^content-length: 4997' "$T/h.head" || fail "HEAD lost its Content-Length: $(cat "$T/h.head")"
check_plain untyped --compressed "$U/p/anything"
[ "$(cat "$T/out.untyped")" = ok ] || fail "a response without Content-Type changed"
check_plain noroute --compressed "$U/q/html-big-cl"
cmp -s "$T/big.html" "$T/out.noroute" || fail "response of a route without Compression differs"

err=$(python3 "$OV_SOURCE_DIR/tests/e2e/lib/gzip_stalled_get.py" "$PORT" /p/page/3000000 "$T/huge.out" 2>&1) ||
  fail "3 MB page through a stalled reader: $err"
page 3000000 | cmp -s - "$T/huge.out" || fail "3 MB page through a stalled reader does not decode to the back end's bytes"
curl -s --max-time 20 --compressed -o "$T/after" "$U/p/html-big-chunked" || fail "GET after the big page failed"
cmp -s "$T/big.html" "$T/after" || fail "the route did not serve on after the big page"

node_halt
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/log/* 2> /dev/null && fail "sanitizer report"
echo "PASS: $TEST_NAME"
