#!/usr/bin/env bash
# HTML bodies rewritten by the proxy: the back end's own address in the attributes that HtmlUrl
# names (any letter case) and in a meta refresh becomes the route's prefix, while plain text and
# comments stay; the client gets the rewritten length and no chunking whether the back end framed
# the page by length, in chunks or by closing, over HTTP/1.1 and HTTP/2. A page above
# RewriteHtmlMaxSize passes unchanged when its length is announced, and ends the exchange when it
# comes in chunks (over HTTP/2 its stream only).
TEST_NAME="reverse proxy HTML rewriting"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

upstream_start

NODE_EXTRA="Http2Flag = Y,"
NODE_SECTIONS="*REVERSE_PROXY
up          PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\",
            RewriteHtmlUrl = \"http://backend.internal:8080/ /p/\",
            HtmlUrl = \"a href\",
            HtmlUrl = \"img src\",
            RewriteHtmlMaxSize = 4096"
node_config 1
node_boot
URL=http://127.0.0.1:$PORT/p
want='<html><a href="/p/x">l</a><A HREF="/p/y">L</A>'"<img src='/p/i.png'>"'<p>http://backend.internal:8080/text</p><!-- <a href="http://backend.internal:8080/c"> --><meta http-equiv="refresh" content="0; URL=/p/r"></html>'
field() { tr -d '\r' | grep -i "^$1: " | cut -d' ' -f2-; }

for framing in cl chunked close; do
  for proto in --http1.1 --http2-prior-knowledge; do
    body=$(curl -s -D "$T/head" "$proto" "$URL/html-$framing") || fail "$framing $proto: curl failed"
    [ "$body" = "$want" ] || fail "$framing $proto: body: $body"
    [ "$(field Content-Length < "$T/head")" = $(( ${#want} + 1 )) ] || fail "$framing $proto: header: $(cat "$T/head")"
    ! field Transfer-Encoding < "$T/head" | grep -q . || fail "$framing $proto: still chunked: $(cat "$T/head")"
  done
done

# Above RewriteHtmlMaxSize: an announced length passes unchanged, chunks end the exchange.
[ "$(curl -s "$URL/html-big-cl" | wc -c)" = 4997 ] || fail "a long page with a length was not relayed whole"
curl -s -o /dev/null --max-time 10 "$URL/html-big-chunked" && fail "a long chunked page was answered"
wait_until 20 "grep -rq KIV-00136 $T/log" || fail "no KIV-00136 for the long chunked page"
# Over HTTP/2 the long chunked page ends its stream only (RST_STREAM INTERNAL_ERROR): the stream
# opened beside it on the same connection gets its page.
command -v nghttp > /dev/null || fail "nghttp is not installed"
out=$(timeout 30 nghttp -v "$URL/html-big-chunked" "$URL/html-cl" 2>&1)
echo "$out" | grep -q 'recv RST_STREAM frame <length=4, flags=0x00, stream_id=13>' && echo "$out" | grep -A1 'stream_id=13>' | grep -q 'error_code=INTERNAL_ERROR' ||
  fail "HTTP/2: the long chunked page did not reset its stream: $(echo "$out" | tail -20)"
echo "$out" | grep -q 'recv (stream_id=15) :status: 200' || fail "HTTP/2: the stream beside the long page: $(echo "$out" | tail -20)"
echo "$out" | grep -q 'recv GOAWAY' && fail "HTTP/2: the connection was ended after the long page"
[ "$(curl -s "$URL/html-cl")" = "$want" ] || fail "the route does not serve after the long page"

node_halt
