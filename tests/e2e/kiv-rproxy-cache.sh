#!/usr/bin/env bash
# Proxied responses in the handler's response cache. On a route with Options Cache, a GET whose
# answer carries Date and ETag reaches the back end once and is answered again from the cache with
# the same body and caching fields (framed by length or in chunks, and up to CacheMaxFileSize as a
# chunked page grows its copy); a rewritten HTML page is cached in its rewritten form with its new
# length; a page compressed for the first client is stored plain and served plain. Every request
# reaches the back end when the answer refuses storing (no-store, Set-Cookie, no Date, 404), the
# request cannot use the cache (query string, POST), the route has no Cache option, a chunked page
# outgrows CacheMaxFileSize, or the Host differs. Answers from the cache and proxied exchanges
# share a kept connection (HTTP/1.1 and HTTP/2); an HTTP/2 client never gets a page cached with
# its chunk framing. "cacherefresh -r" sends the next GET to the back end again.
TEST_NAME="proxied responses in the response cache"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
for tool in curl nghttp python3; do command -v $tool > /dev/null || fail "$tool is not installed"; done
KORAD=$B/admin/admin/korad
[ -x "$KORAD" ] || fail "korad is not built"

upstream_start
NODE_EXTRA="Http2Flag = Y, CacheEntry = 64, MaxCacheMemorySize = 4, CacheMaxFileSize = 100000,"
NODE_SECTIONS="*REVERSE_PROXY
c           PathPrefix = \"/c\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\",
            Options = \"Cache\",
            Compression = \"text/html\"
h           PathPrefix = \"/h\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\",
            Options = \"Cache\",
            RewriteHtmlUrl = \"http://backend.internal:8080/ /h/\",
            HtmlUrl = \"a href\",
            RewriteHtmlMaxSize = 4096
n           PathPrefix = \"/n\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\""
node_config 1
node_boot
U=http://127.0.0.1:$PORT

# hits PATH: requests the back end received for its path (the route's prefix replaced by /svc).
hits() { grep -c " [A-Z]* /svc$1 HTTP" "$ULOG" 2> /dev/null || true; }
field() { tr -d '\r' | grep -i "^$1: " | cut -d' ' -f2-; }
# get NAME PATH [curl arguments...]: header into $T/NAME.h, body into $T/NAME.b
get() {
  local name=$1 path=$2
  shift 2
  curl -s --max-time 20 -D "$T/$name.h" -o "$T/$name.b" "$@" "$U$path" || fail "GET $path ($name) failed"
}
# twice PATH HITS [curl arguments...]: two GETs, then the back end must have seen HITS of them.
twice() {
  local path=$1 want=$2
  shift 2
  get one "$path" "$@"
  get two "$path" "$@"
  [ "$(hits "${path#/?}")" = "$want" ] || fail "$path $*: back end saw $(hits "${path#/?}") requests, not $want"
}
same_reply() {  # the second reply repeats the first one's body and caching fields, with a Date of its own
  cmp -s "$T/one.b" "$T/two.b" || fail "$1: bodies differ: $(cat "$T/one.b") / $(cat "$T/two.b")"
  for f in ETag Content-Length Content-Type; do
    [ "$(field $f < "$T/one.h")" = "$(field $f < "$T/two.h")" ] ||
      fail "$1: $f differs: $(cat "$T/one.h") / $(cat "$T/two.h")"
  done
  local d1 d2
  d1=$(date -d "$(field Date < "$T/one.h")" +%s 2> /dev/null) || fail "$1: first Date unreadable: $(cat "$T/one.h")"
  d2=$(date -d "$(field Date < "$T/two.h")" +%s 2> /dev/null) || fail "$1: second Date unreadable: $(cat "$T/two.h")"
  [ "$d2" -ge "$d1" ] || fail "$1: the second reply's Date is older than the first's: $(cat "$T/two.h")"
  head -n 1 "$T/two.h" | grep -q '^HTTP/1.1 200' || fail "$1: cached status line: $(head -n 1 "$T/two.h")"
}

# Framed by length, and in chunks (the copy keeps the chunk framing for HTTP/1.1 clients).
twice /c/cacheable/x 1
same_reply "length-framed reply"
[ "$(cat "$T/two.b")" = ok ] || fail "cached body: $(cat "$T/two.b")"
# One kept connection: an answer from the cache, a proxied exchange, the cache again; over
# HTTP/2 a cached and a proxied stream side by side.
out=$(curl -s --max-time 20 -w '[%{num_connects}]' "$U/c/cacheable/x" "$U/c/cacheable/y" "$U/c/cacheable/x") ||
  fail "three GETs on one connection failed"
[ "$out" = "ok[1]ok[0]ok[0]" ] || fail "cache, proxy and cache again on one connection gave: $out"
timeout 20 nghttp "$U/c/cacheable/x" "$U/c/cacheable/y2" > "$T/nghttp.out" 2>&1 || fail "nghttp: $(cat "$T/nghttp.out")"
[ "$(cat "$T/nghttp.out")" = okok ] || fail "HTTP/2 cached and proxied streams gave: $(cat "$T/nghttp.out")"
[ "$(hits /cacheable/x)" = 1 ] || fail "a GET on a kept connection missed the cache"
twice /c/cacheable/chunked 1
same_reply "chunked reply"
[ "$(cat "$T/two.b")" = helloworld ] || fail "cached chunked body: $(cat "$T/two.b")"
field Transfer-Encoding < "$T/two.h" | grep -qi chunked || fail "cached chunked reply lost its framing: $(cat "$T/two.h")"
# HTTP/2 takes the cached chunked page without the chunk framing.
get h2 /c/cacheable/chunked --http2-prior-knowledge
[ "$(cat "$T/h2.b")" = helloworld ] || fail "HTTP/2 client got the cached chunked page as: $(od -c "$T/h2.b" | head -3)"
[ "$(hits /cacheable/chunked)" -le 2 ] || fail "HTTP/2 request counted twice"
# A chunked page that grows its copy past the first room, and one beyond CacheMaxFileSize that is
# relayed whole but not kept.
page() { python3 -c 'import sys
n = int(sys.argv[1]); sys.stdout.write("".join("%08d engine text line of the page\n" % i for i in range(n // 20 + 1))[:n])' "$1"; }
twice /c/cacheable/chunked-page/60000 1
page 60000 | cmp -s - "$T/two.b" || fail "cached 60,000-byte chunked page differs"
twice /c/cacheable/chunked-page/150000 2
page 150000 | cmp -s - "$T/two.b" || fail "150,000-byte chunked page was not relayed whole"
twice /c/cacheable/page/150000 2

# Refused by the answer, by the request, or by the route.
twice /c/nostore/x 2
twice /c/cookied/x 2
field Set-Cookie < "$T/two.h" | grep -q 's=1' || fail "second reply lost its Set-Cookie: $(cat "$T/two.h")"
twice /c/undated/x 2
twice /c/cacheable/missing 2
head -n 1 "$T/two.h" | grep -q ' 404' || fail "404 changed: $(head -n 1 "$T/two.h")"
get q1 '/c/cacheable/q?a=1'
get q2 '/c/cacheable/q?a=1'
[ "$(grep -c ' GET /svc/cacheable/q?a=1 ' "$ULOG")" = 2 ] || fail "a query string was answered from the cache"
get p1 /c/cacheable/post -d x=1
get p2 /c/cacheable/post
[ "$(hits /cacheable/post)" = 2 ] || fail "a POST put its answer into the cache"
twice /n/cacheable/plain 2
# The key holds the Host: another Host is another entry.
get o1 /c/cacheable/hosted -H 'Host: one.example'
get o2 /c/cacheable/hosted -H 'Host: two.example'
get o3 /c/cacheable/hosted -H 'Host: one.example'
[ "$(hits /cacheable/hosted)" = 2 ] || fail "two Host values shared one entry, or one Host missed its entry"

# The key names the whole target the back end receives: a reply to the path with parameters is
# never served for the bare path nor for another spelling that reaches the back end otherwise
# (an escaped ';' is part of the path), and each target is answered again from its own entry.
# target NAME TARGET: GET TARGET as written; the body is what the back end received.
target() {
  curl -s --max-time 20 --path-as-is -o "$T/$1.b" "$U$2" || fail "GET $2 ($1) failed"
}
seen() { grep -cF " GET $1 HTTP" "$ULOG" || true; }
for row in \
  "/c/cacheable/target;<script>x</script> /c/cacheable/target" \
  "/c/cacheable/target2;p=1 /c/cacheable/target2%3Bp=1" \
  "/c/cacheable/target3; /c/cacheable/target3"; do
  read -r first second <<< "$row"
  target one "$first"
  target two "$second"
  target three "$first"
  up_first="/svc${first#/c}"
  up_second="/svc${second#/c}"
  [ "$(cat "$T/one.b")" = "$up_first" ] || fail "$first reached the back end as: $(cat "$T/one.b")"
  [ "$(cat "$T/two.b")" = "$up_second" ] || fail "$second was answered with the reply to $first: $(cat "$T/two.b")"
  [ "$(cat "$T/three.b")" = "$up_first" ] || fail "$first again: $(cat "$T/three.b")"
  [ "$(seen "$up_first")" = 1 ] || fail "$first: back end saw it $(seen "$up_first") times, not once (not cached)"
  [ "$(seen "$up_second")" = 1 ] || fail "$second: back end saw it $(seen "$up_second") times, not once"
done

# A rewritten HTML page is cached rewritten, with the rewritten length and no chunking.
for framing in cl chunked; do
  twice /h/cacheable/html-$framing 1
  same_reply "rewritten $framing page"
  grep -q 'href="/h/x"' "$T/two.b" || fail "cached $framing page is not the rewritten one: $(cat "$T/two.b")"
  [ "$(field Content-Length < "$T/two.h")" = "$(wc -c < "$T/two.b")" ] || fail "cached $framing page length: $(cat "$T/two.h")"
  ! field Transfer-Encoding < "$T/two.h" | grep -q . || fail "cached rewritten $framing page is chunked"
done

# Compression: the first client gets gzip, the cache keeps the plain page and serves it plain.
printf '<p>%s</p>\n' "$(head -c 4989 /dev/zero | tr '\0' x)" > "$T/big.html"
twice /c/cacheable/html-big-cl 1 --compressed
grep -qi '^content-encoding: gzip' "$T/one.h" || fail "first reply not compressed: $(cat "$T/one.h")"
grep -qi '^content-encoding' "$T/two.h" && fail "the cached reply claims an encoding: $(cat "$T/two.h")"
cmp -s "$T/big.html" "$T/one.b" || fail "compressed reply does not decode to the page"
cmp -s "$T/big.html" "$T/two.b" || fail "cached reply is not the plain page"
[ "$(field Content-Length < "$T/two.h")" = 4997 ] || fail "cached reply length: $(cat "$T/two.h")"

# cacherefresh -r empties the proxied entries: the next GET goes to the back end.
(cd "$T" && ORVANEDIR=$T/ timeout 30 "$KORAD" -C "cr -r" < /dev/null > "$T/korad.out" 2>&1) ||
  fail "korad cr -r failed: $(cat "$T/korad.out")"
grep -q RPROXY "$T/korad.out" || fail "cr -r: $(cat "$T/korad.out")"
wait_until 20 'get r /c/cacheable/x; [ "$(hits /cacheable/x)" -ge 2 ]' || fail "after cr -r the GET still came from the cache"
get r2 /c/cacheable/x
[ "$(hits /cacheable/x)" = 2 ] || fail "the GET after the refresh was not cached again"

node_halt
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/log/* 2> /dev/null && fail "sanitizer report"
echo "PASS: $TEST_NAME"
