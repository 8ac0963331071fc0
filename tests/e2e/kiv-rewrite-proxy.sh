#!/usr/bin/env bash
# P rules to a real nginx back end: the request goes to the rule's path with its own query, a
# back-reference that carries "http://host:port/" stays in the path of a local rewrite and never
# chooses a back end, and a P result without a scheme at its start is answered 500.
TEST_NAME="URL-rewrite proxy rules"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_E2E_HELPERS/nginx_env.bash"
command -v curl > /dev/null || fail "curl is not installed"

mkdir -p "$T/ng/html/svc"
printf 'hello from svc\n' > "$T/ng/html/svc/x"
nginx_backend '$request'

RULES=$T/config/rules.conf
cat > "$RULES" <<R
RewriteRule ^/p/(.*) http://127.0.0.1:$NP/svc/\$1 [P]
RewriteRule ^/local/(.*) /here/\$1 [P]
RewriteRule ^/q/(.*) /kept/\$1 [L]
R

NODE_EXTRA="URLRewrite = Y, URLRewriteConfig = \"$RULES\","
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
URL="http://127.0.0.1:$PORT"

out=$(curl -s "$URL/p/x?y=1")
[ "$out" = "hello from svc" ] || fail "proxied body: '$out' $(kiv_lines | tail -3)"
wait_until 20 '[ "$(nlines)" = 1 ]' || fail "nginx saw $(nlines) requests"
[ "$(cat "$NLOG")" = "GET /svc/x?y=1 HTTP/1.1" ] || fail "request line upstream: $(cat "$NLOG")"

# Twice more on one connection: each request takes its own temporary route.
codes=$(curl -s -o /dev/null -o /dev/null -w '%{http_code} ' "$URL/p/x" "$URL/p/missing")
[ "$codes" = "200 404 " ] || fail "two proxied requests on one connection: $codes"
wait_until 20 '[ "$(nlines)" = 3 ]' || fail "nginx saw $(nlines) requests"

# A back end named only inside a back-reference is not a back end.
code=$(curl -s -o /dev/null -w '%{http_code}' --path-as-is "$URL/local/http://127.0.0.1:$NP/svc/x")
[ "$code" = 500 ] || fail "P result without a scheme at its start: $code"
code=$(curl -s -o /dev/null -w '%{http_code}' --path-as-is "$URL/q/http://127.0.0.1:$NP/svc/x")
[ "$code" = 404 ] || fail "a local rewrite carrying a URL: $code"
[ "$(nlines)" = 3 ] || fail "nginx was reached through a back-reference: $(tail -2 "$NLOG")"
node_halt
echo "PASS: $TEST_NAME"
