#!/usr/bin/env bash
# The back end's Location, Content-Location and Set-Cookie fields rewritten for the client:
# RewriteRedirect swaps the back end's own prefix for the client's scheme, host and the route's
# prefix; RewriteCookiePath and RewriteCookieDomain rescope cookies; a Location outside every
# entry, and a domain that only starts like the configured one, pass unchanged. Over HTTP/1.1 with
# and without a Host field, and over HTTP/2.
TEST_NAME="reverse proxy response header rewriting"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

upstream_start

NODE_EXTRA="Http2Flag = Y,"
NODE_SECTIONS="*REVERSE_PROXY
up          PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\",
            RewriteRedirect = \"http://backend.internal:8080/svc /p\",
            RewriteCookiePath = \"/svc /p\",
            RewriteCookieDomain = \"backend.internal\""
node_config 1
node_boot
URL=http://127.0.0.1:$PORT/p
field() { tr -d '\r' | grep -i "^$1: " | cut -d' ' -f2-; }

head=$(curl -s -o /dev/null -D - -H "Host: front.example:8443" "$URL/redirect")
[ "$(echo "$head" | field Location)" = "http://front.example:8443/p/next?q=1" ] || fail "Location: $head"
[ "$(echo "$head" | field Content-Location)" = "http://front.example:8443/p/c" ] || fail "Content-Location: $head"
cookies=$(echo "$head" | field Set-Cookie)
[ "$(echo "$cookies" | sed -n 1p)" = "a=1; path=/p/in; domain=front.example" ] || fail "first cookie: $cookies"
# The path is rescoped; the domain is a different one that merely starts alike, so it stays.
[ "$(echo "$cookies" | sed -n 2p)" = "b=2; path=/p; domain=backend.internal.evil; HttpOnly" ] || fail "second cookie: $cookies"

# Without a Host field the virtual host's (here the node's) name and the port connected to.
head=$(curl -s -o /dev/null -D - --http1.0 -H "Host:" "$URL/redirect")
echo "$head" | field Location | grep -Eq "^http://[^/:]+:$PORT/p/next\?q=1$" || fail "Location without Host: $head"

# A Location no entry matches goes out as the back end sent it.
head=$(curl -s -o /dev/null -D - "$URL/elsewhere")
[ "$(echo "$head" | field Location)" = "http://elsewhere.example/x" ] || fail "unmatched Location: $head"

# HTTP/2 clients get the same rewriting.
head=$(curl -s -o /dev/null -D - --http2-prior-knowledge -H "Host: h2.example" "$URL/redirect")
echo "$head" | tr -d '\r' | grep -qi "^location: http://h2.example/p/next?q=1$" || fail "HTTP/2 Location: $head"

node_halt
