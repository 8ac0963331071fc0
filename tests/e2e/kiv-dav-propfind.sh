#!/usr/bin/env bash
# PROPFIND against a booted node with real clients: Depth 0 and 1 give a well-formed 207 document
# (also for names with '&', '<' and spaces), propname lists the eleven names, a malformed body is
# 400, a missing resource 404, Depth infinity 403, an unknown property comes back as 404, a 20,000-entry directory goes out over several batches with every entry exactly once, and
# an HTTP/1.0 client gets the document without chunk framing.
TEST_NAME="PROPFIND describes the document tree"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v xmllint > /dev/null || fail "xmllint is not installed"

NODE_EXTRA='Method = "PUT,DELETE,MKCOL,COPY,MOVE,PROPFIND",'
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL="http://127.0.0.1:$PORT"
D=$T/docs

mkdir -p "$D/d/sub"
printf '12345' > "$D/d/plain.txt"
printf 'x' > "$D/d/a&b <c> d.txt"

# pf PATH DEPTH [curl args]: the body into $T/pf, the status printed.
pf() {
  local p=$1 depth=$2
  shift 2
  curl -s -o "$T/pf" -D "$T/pfh" -w '%{http_code}' -X PROPFIND -H "Depth: $depth" "$@" "$URL$p"
}

[ "$(pf /d/ 0)" = 207 ] || fail "PROPFIND Depth 0 is not 207"
xmllint --noout "$T/pf" || fail "Depth 0 document is not well-formed: $(cat "$T/pf")"
[ "$(grep -c '<D:response>' "$T/pf")" = 1 ] || fail "Depth 0 listed members"
grep -q '<D:collection/>' "$T/pf" || fail "Depth 0 on a directory lacks the collection type"
grep -qi '^Transfer-Encoding: chunked' "$T/pfh" || fail "PROPFIND reply is not chunked: $(cat "$T/pfh")"

[ "$(pf /d/ 1)" = 207 ] || fail "PROPFIND Depth 1 is not 207"
xmllint --noout "$T/pf" || fail "Depth 1 document with odd names is not well-formed: $(cat "$T/pf")"
[ "$(grep -c '<D:response>' "$T/pf")" = 4 ] || fail "Depth 1 did not list the directory and its three members"
grep -q '<D:displayname>a&amp;b &lt;c&gt; d.txt</D:displayname>' "$T/pf" || fail "displayname not escaped: $(cat "$T/pf")"
grep -q '<D:getcontentlength>5</D:getcontentlength>' "$T/pf" || fail "content length of plain.txt missing"

pf /d/plain.txt 0 -H 'Content-Type: text/xml' \
  --data '<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:propname/></D:propfind>' > /dev/null
xmllint --noout "$T/pf" || fail "propname document is not well-formed"
for n in creationdate displayname getcontentlanguage getcontentlength getcontenttype getetag getlastmodified \
  lockdiscovery resourcetype source supportedlock; do
  grep -q "<D:$n/>" "$T/pf" || fail "propname lacks $n: $(cat "$T/pf")"
done

pf /d/plain.txt 0 --data '<D:propfind xmlns:D="DAV:"><D:prop><D:getcontentlength/></D:prop></D:propfind>' > /dev/null
grep -q '<D:getcontentlength>5' "$T/pf" && ! grep -q '<D:displayname' "$T/pf" || fail "prop selection: $(cat "$T/pf")"
[ "$(pf /d/ 0 --data '<D:propfind xmlns:D="DAV:"><D:prop>')" = 400 ] || fail "a malformed body is not 400"
[ "$(pf /nothing 0)" = 404 ] || fail "PROPFIND of a missing resource is not 404"
[ "$(pf /d/ infinity)" = 403 ] || fail "PROPFIND Depth infinity is neither refused nor the whole tree"
for depth in 7 -1 one; do
  [ "$(pf /d/ "$depth")" = 400 ] || fail "PROPFIND with Depth: $depth is not 400"
done
[ "$(pf /d/ 0 --data '<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope></D:lockinfo>')" = 400 ] ||
  fail "a PROPFIND whose body is a lockinfo is not 400"
pf /d/plain.txt 0 --data '<D:propfind xmlns:D="DAV:"><D:prop><D:getcontentlength/><x:nope xmlns:x="urn:t"/></D:prop>
</D:propfind>' > /dev/null
xmllint --noout "$T/pf" || fail "the document with an unknown property is not well-formed: $(cat "$T/pf")"
tr -d '\n' < "$T/pf" | grep -q '<D:propstat><D:prop><R:nope xmlns:R="urn:t"/></D:prop><D:status>HTTP/1.1 404 Not Found' ||
  fail "an unknown property is not in a 404 propstat: $(cat "$T/pf")"
grep -q '<D:getcontentlength>5' "$T/pf" || fail "the known property beside an unknown one is missing"

# A directory too big for one batch.
mkdir "$D/big"
(cd "$D/big" && seq -f 'entry-with-a-long-name-%05g' 1 20000 | xargs touch)
[ "$(pf /big/ 1)" = 207 ] || fail "PROPFIND of 20,000 entries is not 207"
xmllint --noout "$T/pf" || fail "the big document is not well-formed"
grep -o '<D:href>/big/entry-with-a-long-name-[0-9]*</D:href>' "$T/pf" | sort | uniq -c | awk '$1 != 1' > "$T/dups"
[ ! -s "$T/dups" ] || fail "entries listed more than once: $(head -3 "$T/dups")"
[ "$(grep -c '<D:href>/big/entry' "$T/pf")" = 20000 ] || fail "not every entry listed: $(grep -c '<D:href>/big/entry' "$T/pf")"
[ "$(stat -c %s "$T/pf")" -gt 2097152 ] || fail "the big document did not need several batches"

# HTTP/1.0: no chunk framing, the connection ends with the document.
curl -s -0 -o "$T/pf10" -D "$T/pfh10" -X PROPFIND -H 'Depth: 1' "$URL/d/" || fail "HTTP/1.0 PROPFIND failed"
grep -qi '^Transfer-Encoding' "$T/pfh10" && fail "HTTP/1.0 reply is chunked"
head -c 5 "$T/pf10" | grep -q '<?xml' || fail "HTTP/1.0 body does not start with the document: $(head -c 40 "$T/pf10")"
xmllint --noout "$T/pf10" || fail "HTTP/1.0 document is not well-formed"

node_halt
