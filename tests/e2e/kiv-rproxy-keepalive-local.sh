#!/usr/bin/env bash
# Proxied and local requests take turns on one kept client connection: after a proxied exchange
# the next request is mapped afresh (a file of the document root is served by the handler, not
# sent to the back end), and a proxied request after a local one reaches the back end again.
# HTTP/1.1 requests on one connection, and HTTP/2 streams on one connection, one after the other.
TEST_NAME="proxied and local requests on one kept connection"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
for tool in curl nghttp; do command -v $tool > /dev/null || skip "$tool is not installed"; done

upstream_start
NODE_EXTRA="Http2Flag = Y,"
NODE_SECTIONS="*REVERSE_PROXY
p           PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\""
node_config 1
node_boot
U=http://127.0.0.1:$PORT
printf 'local file\n' > "$T/docs/local.txt"
printf 'other file\n' > "$T/docs/other.txt"

# hits PATH: requests the back end received for /svc PATH.
hits() { grep -c " [A-Z]* /svc$1 HTTP" "$ULOG" 2> /dev/null || true; }

# HTTP/1.1: proxied, local, proxied (a 404 of the back end), local, on one connection.
out=$(curl -s --max-time 20 -w '[%{http_code} %{num_connects}]' \
  "$U/p/a" "$U/local.txt" "$U/p/missing" "$U/local.txt") || fail "four GETs on one connection failed"
want=$(printf 'ok[200 1]local file\n[200 0]no[404 0]local file\n[200 0]')
[ "$out" = "$want" ] || fail "proxied and local requests on one connection gave: $out"
[ "$(hits /a)" = 1 ] || fail "the back end saw /svc/a $(hits /a) times"
[ "$(hits /missing)" = 1 ] || fail "the back end saw /svc/missing $(hits /missing) times"
[ "$(hits /local.txt)" = 0 ] || fail "a local request after a proxied one went to the back end"

# HTTP/2: the same turns as streams of one connection, served one after the other.
timeout 20 nghttp "$U/p/b" "$U/local.txt" "$U/p/c" "$U/other.txt" > "$T/nghttp.out" 2>&1 ||
  fail "nghttp: $(cat "$T/nghttp.out")"
# The four bodies in the order their streams end: each file once, and "ok" (no newline) twice.
body=$(tr -d '\n' < "$T/nghttp.out")
rest=${body/local file/}
rest=${rest/other file/}
[ "$rest" = okok ] || fail "HTTP/2 proxied and local streams gave: $body"
[ "$(hits /b)" = 1 ] && [ "$(hits /c)" = 1 ] || fail "the back end saw /svc/b $(hits /b), /svc/c $(hits /c) times"
[ "$(hits /local.txt)" = 0 ] && [ "$(hits /other.txt)" = 0 ] || fail "a local stream after a proxied one went to the back end"

node_halt
