#!/usr/bin/env bash
# What a back end receives of a request's target and field names, byte for byte: the path the
# route was chosen on, in origin form with the route's ServerPathPrefix in place of its
# PathPrefix, whatever form the client wrote it in (an absolute URI, escapes, doubled slashes,
# dot segments), over HTTP/1.1 and HTTP/2; and no field whose name holds '_' (a back end that
# maps '_' and '-' to the same variable would take "X_User" for the "X-User" a front end set).
TEST_NAME="reverse proxy origin-form target and field names upstream"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v nghttp > /dev/null || skip "nghttp is not installed"

upstream_start record_upstream.py

NODE_EXTRA='Http2Flag = Y,'
NODE_SECTIONS="*REVERSE_PROXY
adm         PathPrefix = \"/admin\",
            ServerPathPrefix = \"/svc/admin\",
            ServerAddress = \"127.0.0.1:$UP\",
            Options = \"WithoutXForwarded\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
HANDLER=$(kiv_pids)

n=0
# The next request the back end got: its bytes in $REQ, its request line in $GOT.
next_request() {
  n=$((n + 1))
  REQ=$ULOG.$n
  wait_until 50 "[ -f '$REQ' ]" || fail "request $n never reached the back end"
  GOT=$(head -n 1 "$REQ" | tr -d '\r')
}
raw() { python3 "$OV_E2E_HELPERS/raw_exchange.py" --timeout 5 "$PORT" "$1"; }

# A table: the request line the client sends, the one the back end must get.
while IFS='|' read -r sent want; do
  out=$(raw "$sent\r\nHost: h\r\nConnection: close\r\n\r\n")
  [[ "$out" == "HTTP/1.1 200 "* ]] || fail "$sent: $(echo "$out" | head -1)"
  next_request
  [ "$GOT" = "$want" ] || fail "$sent reached the back end as '$GOT', not '$want'"
done << 'ROWS'
GET http://evadmin/admin/n/echo HTTP/1.1|GET /svc/admin/n/echo HTTP/1.1
GET http://other.example:81/admin/n/echo?q=1 HTTP/1.1|GET /svc/admin/n/echo?q=1 HTTP/1.1
GET //admin//n/echo HTTP/1.1|GET /svc/admin/n/echo HTTP/1.1
GET /%61dmin/n/a%20b HTTP/1.1|GET /svc/admin/n/a%20b HTTP/1.1
GET /admin/n/x%3By;p=1?a=%20 HTTP/1.1|GET /svc/admin/n/x%3By;p=1?a=%20 HTTP/1.1
GET /admin/n/echo HTTP/1.0|GET /svc/admin/n/echo HTTP/1.0
GET /admin/n/%2541 HTTP/1.1|GET /svc/admin/n/%2541 HTTP/1.1
ROWS

# Field names with '_' stay here; the others go on.
out=$(raw "GET /admin/f HTTP/1.1\r\nHost: h\r\nX_User: admin\r\n_X: 1\r\nX-User: me\r\nConnection: close\r\n\r\n")
[[ "$out" == "HTTP/1.1 200 "* ]] || fail "underscore names: $(echo "$out" | head -1)"
next_request
grep -q $'^X-User: me\r$' "$REQ" || fail "X-User did not reach the back end: $(cat -A "$REQ")"
grep -q '_' "$REQ" && fail "a field name with '_' reached the back end: $(cat -A "$REQ")"

# HTTP/2: the same origin form, and no '_' field either.
out=$(timeout 30 nghttp -H 'x_user: admin' "http://127.0.0.1:$PORT//admin//h2/%61?x=1" 2>&1)
[ "$out" = ok ] || fail "HTTP/2 request: $out"
next_request
[ "$GOT" = "GET /svc/admin/h2/a?x=1 HTTP/1.1" ] || fail "HTTP/2 request reached the back end as '$GOT'"
grep -qi 'x_user' "$REQ" && fail "HTTP/2: a field name with '_' reached the back end: $(cat -A "$REQ")"

[ "$(kiv_pids)" = "$HANDLER" ] || fail "the handler was restarted: $HANDLER, now $(kiv_pids)"
! mox_lines | grep -E -q 'AddressSanitizer|runtime error' || fail "a sanitizer report: $(mox_lines | grep -E -A5 'AddressSanitizer|runtime error' | head -20)"
node_halt
echo "PASS: $TEST_NAME"
