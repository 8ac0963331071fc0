#!/usr/bin/env bash
# Reply compression of the CGI server through a booted node: a 20,000-byte text/html reply with a
# Content-Length reaches curl gzip-coded and chunked without Content-Length and decodes to the
# original (ISIZE 20000); a reply cravel itself chunks is compressed too; a reply already coded
# GZIP and one whose header is over 15,819 bytes pass unchanged with their log lines; a type
# outside Compression and a client without gzip get the plain reply.
TEST_NAME="CGI reply compression through a booted node"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

cgi_node ',
            Compression = "text/html",
            CompressionMinSize = 100'

python3 -c 'import sys; sys.stdout.write("".join("<p>line %05d of the page</p>\n" % i for i in range(800))[:20000])' > "$T/page.html"
[ "$(stat -c %s "$T/page.html")" = 20000 ] || fail "page fixture is not 20,000 bytes"
cgi page.cgi <<EOF2
#!/bin/sh
printf 'Content-Type: text/html\r\nContent-Length: 20000\r\n\r\n'
cat "$T/page.html"
EOF2
cgi stream.cgi <<EOF2
#!/bin/sh
printf 'Content-Type: text/html\r\n\r\n'
cat "$T/page.html" "$T/page.html" "$T/page.html"
EOF2
cgi text.cgi <<EOF2
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\n'
cat "$T/page.html"
EOF2
cgi coded.cgi <<'EOF2'
#!/bin/sh
printf 'Content-Type: text/html\r\nContent-Encoding: GZIP\r\nContent-Length: 120\r\n\r\n'
head -c 120 /dev/zero | tr '\0' z
EOF2
cgi bighdr.cgi <<EOF2
#!/usr/bin/env python3
import sys
sys.stdout.write('Content-Type: text/html\r\nX-Pad: %s\r\n\r\n' % ('x' * 15900))
sys.stdout.write(open('$T/page.html').read())
EOF2

node_boot
script_server_ready cgisvr
U="http://127.0.0.1:$PORT"

curl -s --compressed -D "$T/h1" -o "$T/out1" "$U/cgi-bin/page.cgi" || fail "GET page.cgi failed"
grep -qi '^content-encoding: gzip' "$T/h1" || fail "20,000-byte text/html not compressed: $(cat "$T/h1")"
grep -qi '^transfer-encoding: chunked' "$T/h1" || fail "compressed reply not chunked: $(cat "$T/h1")"
grep -qi '^content-length' "$T/h1" && fail "compressed reply kept Content-Length: $(cat "$T/h1")"
cmp -s "$T/page.html" "$T/out1" || fail "compressed reply does not decode to the page"
curl -s -H 'Accept-Encoding: gzip' -o "$T/raw1.gz" "$U/cgi-bin/page.cgi"
[ "$(head -c 10 "$T/raw1.gz" | od -An -tx1 | tr -d ' \n')" = 1f8b0800000000000003 ] || fail "gzip header bytes"
[ "$(tail -c 4 "$T/raw1.gz" | od -An -tu4 | tr -d ' ')" = 20000 ] || fail "ISIZE is not 20000"

# Two compressed replies on one kept connection: the first ends where its gzip chunks end.
curl -s --compressed "$U/cgi-bin/page.cgi" "$U/cgi-bin/page.cgi" > "$T/two" || fail "two GETs on one connection failed"
cat "$T/page.html" "$T/page.html" | cmp -s - "$T/two" || fail "second compressed reply on a kept connection differs"

curl -s --compressed -D "$T/h2" -o "$T/out2" "$U/cgi-bin/stream.cgi" || fail "GET stream.cgi failed"
grep -qi '^content-encoding: gzip' "$T/h2" || fail "chunked script reply not compressed"
cat "$T/page.html" "$T/page.html" "$T/page.html" | cmp -s - "$T/out2" || fail "de-chunked and compressed reply differs"

curl -s --compressed -D "$T/h3" -o /dev/null "$U/cgi-bin/text.cgi"
grep -qi '^content-encoding' "$T/h3" && fail "text/plain is outside Compression but was compressed"
curl -s -D "$T/h4" -o /dev/null "$U/cgi-bin/page.cgi"
grep -qi '^content-encoding' "$T/h4" && fail "a client without gzip got a compressed reply"

out=$(curl -s -H 'Accept-Encoding: gzip' -D "$T/h5" "$U/cgi-bin/coded.cgi")
[ "$out" = "$(head -c 120 /dev/zero | tr '\0' z)" ] || fail "a GZIP-coded reply was changed: $out"
grep -q '^Content-Encoding: GZIP' "$T/h5" || fail "Content-Encoding: GZIP not passed unchanged"
wait_until 10 '[ "$(count_code COM-00084)" -ge 1 ]' || fail "no COM-00084 for the passed-through reply"

curl -s --compressed -D "$T/h6" -o "$T/out6" "$U/cgi-bin/bighdr.cgi"
grep -qi '^content-encoding' "$T/h6" && fail "a reply with a 15,900-byte header was compressed"
cmp -s "$T/page.html" "$T/out6" || fail "the big-header reply's body changed"
wait_until 10 '[ "$(count_code COM-00100)" -ge 1 ]' || fail "no COM-00100 for the big header"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
