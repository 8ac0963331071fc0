#!/usr/bin/env bash
# A plug-in library answering requests through the handler's call-backs, with curl: it reads the
# method, query, a header and the header list, adds response headers and answers with its own
# status and type; a declined request goes on to the static server; a plug-in error gives 500;
# a request the plug-in holds is reported with HttpClientException when its client leaves, and
# the plug-in's timer runs once it asked for it.
TEST_NAME="plug-ins answer requests under their path prefix"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
PLUGIN_SO=$B/tests/unit/modules/plugin_echo.so
[ -f "$PLUGIN_SO" ] || fail "the test plug-in is not built: $PLUGIN_SO"

NODE_SECTIONS="*PLUGIN
echo        RealPathForKIV = \"$PLUGIN_SO\", Type = \"APIGW\", PathPrefix = \"/p\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL="http://127.0.0.1:$PORT"
kiv_lines | grep -q "KIV-00530\] Successfully loaded PLUGIN(echo)" || fail "plug-in not loaded: $(kiv_lines | tail -5)"

# The plug-in's own answer: its status, type, header and what it read of the request.
curl -s -D "$T/head" -o "$T/body" -H "X-Test: hello" "$URL/p/echo?a=1&b=2" || fail "GET /p/echo failed"
tr -d '\r' < "$T/head" > "$T/h"
grep -q '^HTTP/1.1 201' "$T/h" || fail "want the plug-in's 201: $(cat "$T/h")"
grep -qx 'X-Plugin: echo' "$T/h" || fail "the plug-in's header is missing: $(cat "$T/h")"
grep -qx 'Set-Cookie: k=v' "$T/h" || fail "the plug-in's cookie is missing: $(cat "$T/h")"
grep -qi '^Content-Type: text/plain' "$T/h" || fail "the plug-in's type is missing: $(cat "$T/h")"
grep -qx "Content-Length: $(wc -c < "$T/body")" "$T/h" || fail "Content-Length does not match the body"
for want in 'method=GET' 'query=a=1&b=2' 'x-test=hello' 'small=0/9' 'secure=0'; do
  grep -qxF "$want" "$T/body" || fail "body lacks '$want': $(cat "$T/body")"
done
# The header list names the standard headers first (in the table's order), then the others in
# request order.
headers=$(sed -n 's/^headers=//p' "$T/body")
[ "$headers" = "User-Agent:Host:Accept:X-Test:" ] || fail "header list: $headers"
[ "$(sed -n 's/^listlen=//p' "$T/body")" = "${#headers}" ] || fail "list length does not match the list: $(cat "$T/body")"

# POST: the method the plug-in reads.
post=$(curl -s --max-time 10 -d 'x=1' "$URL/p/echo")
grep -qx 'method=POST' <<< "$post" || fail "POST not seen as POST: $post"

# Declined: the static server answers. An error: 500.
echo "static file" > "$T/docs/p/decline" 2> /dev/null || { mkdir -p "$T/docs/p" && echo "static file" > "$T/docs/p/decline"; }
[ "$(curl -s "$URL/p/decline")" = "static file" ] || fail "a declined request did not reach the static server"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$URL/p/fail")" = 500 ] || fail "a plug-in error did not give 500"
# Outside the prefix the plug-in is not asked.
echo "plain" > "$T/docs/q.html"
[ "$(curl -s "$URL/q.html")" = "plain" ] || fail "a request outside the prefix did not get the file"

# A held request whose client leaves: the plug-in hears of it once; its timer has run.
curl -s --max-time 1 "$URL/p/hold" > /dev/null && fail "the held request was answered"
wait_until 10 'curl -s "$URL/p/stats" | grep -q "^exceptions=1 "' || fail "no close notice: $(curl -s "$URL/p/stats")"
wait_until 10 'curl -s "$URL/p/stats" | grep -q "timer=yes"' || fail "the plug-in's timer never ran"
node_halt
