#!/usr/bin/env bash
# Directory listings with a real client: a directory without an index file is listed when the
# node's Options carry INDEX (sorted by size, largest first, for ?S=D; names HTML-escaped; the
# exact Content-Length), and refused 403 without INDEX.
TEST_NAME="directory listings of the static server"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

mkdir -p "$T/docs/list"
head -c 3000 /dev/zero > "$T/docs/list/big.bin"
head -c 1500 /dev/zero > "$T/docs/list/mid.txt"
: > "$T/docs/list/a<b&c.txt"

# listed: the entry names of the listing, in page order.
listed() { grep -o '<A href="[^"?]*">[^<]*</A>' | sed 's/.*">//; s/<\/A>//' | grep -v '^Parent Directory$'; }

NODE_EXTRA='Options = "INDEX", DirIndex = "di",'
NODE_SECTIONS='*DIRINDEX
di          Options = "FANCY, EncodeURL"'
node_config 1
# A virtual host on the same port whose Options lack INDEX refuses the listing.
cat >> "$T/config/orvane.m" <<CFG

*VHOST
plain       HostName = "plain.example",
            Listen = "127.0.0.1:$PORT",
            Options = "HTML"
CFG
( cd "$T/config" && ORVANEDIR=$T "$GRAMC" -i orvane.m -o ovconfig > "$T/gramc.out" 2>&1 )
grep -q "Successfully created" "$T/gramc.out" || fail "gramc refused the node: $(cat "$T/gramc.out")"
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

curl -s -D "$T/h" -o "$T/page" --max-time 10 "http://127.0.0.1:$PORT/list/?S=D" || fail "listing: curl failed"
grep -q '^HTTP/1.1 200' "$T/h" || fail "listing: $(head -1 "$T/h")"
grep -qi '^Content-Type: text/html' "$T/h" || fail "listing: not text/html: $(cat "$T/h")"
len=$(grep -i '^Content-Length:' "$T/h" | tr -dc '0-9')
[ "$len" = "$(stat -c %s "$T/page")" ] || fail "listing: Content-Length $len for $(stat -c %s "$T/page") bytes"
order=$(listed < "$T/page" | tr '\n' ' ')
[ "$order" = "big.bin mid.txt a&lt;b&amp;c.txt " ] || fail "listing ?S=D: want largest first, names escaped: '$order'"
grep -q 'href="/list/a%3cb&c.txt"' "$T/page" || fail "listing: link not %-escaped: $(grep 'a&lt;' "$T/page")"
grep -q '<TITLE>Index of /list/</TITLE>' "$T/page" || fail "listing: no title"
# Without INDEX the same directory is refused.
got=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Host: plain.example' "http://127.0.0.1:$PORT/list/")
[ "$got" = 403 ] || fail "listing without INDEX: want 403, got $got"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
