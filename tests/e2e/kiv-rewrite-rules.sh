#!/usr/bin/env bash
# URL-rewrite rules of the node against curl (HTTP/1.1 and HTTP/2): redirects with the request's host and port, the
# forced statuses, an internal rewrite served from the new path with the query appended, a
# decoded CR LF that stays inside one Location line, and a rule file that goes bad after
# compiling: the handler does not start (KIV-00150, KIV-00012) and gramc refuses the same file.
TEST_NAME="URL-rewrite rules of the node"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

RULES=$T/config/rules.conf
cat > "$RULES" <<'R'
# redirects and forced statuses
RewriteRule ^/old/(.*) /new/$1 [R=301]
RewriteRule ^/secret - [F]
RewriteRule ^/gone - [G]
RewriteRule ^/a([^/]*) /b$1 [R]
# internal rewrites
RewriteCond %{REQUEST_FILENAME} !-f
RewriteRule ^/pages/(.*) /real/$1?from=rule [QSA,L]
R
mkdir -p "$T/docs/real" "$T/docs/pages"
printf 'real page\n' > "$T/docs/real/p.html"
printf 'kept page\n' > "$T/docs/pages/here.html"
NODE_EXTRA="URLRewrite = Y, URLRewriteConfig = \"$RULES\", Http2Flag = Y,"
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
URL="http://127.0.0.1:$PORT"

while IFS='|' read -r path want; do
  got=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "$URL$path")
  [ "$got" = "$want" ] || fail "$path: got '$got', want '$want'"
done <<CASES
/old/x?k=1|301 $URL/new/x?k=1
/secret|403 
/gone|410 
CASES

# HTTP/2 streams go through the same rules.
got=$(curl -s --http2-prior-knowledge -o /dev/null -w '%{http_version} %{http_code} %{redirect_url}' "$URL/old/y")
[ "$got" = "2 301 $URL/new/y" ] || fail "HTTP/2 redirect: $got"
[ "$(curl -s --http2-prior-knowledge "$URL/pages/p.html")" = "real page" ] || fail "HTTP/2 internal rewrite"

# An internal rewrite is served from the new path.
[ "$(curl -s "$URL/pages/p.html?q=1")" = "real page" ] || fail "internal rewrite: $(curl -s "$URL/pages/p.html")"
[ "$(curl -s "$URL/pages/here.html")" = "kept page" ] || fail "an existing file is not rewritten (!-f)"

# A decoded CR LF goes out escaped: one Location line, no header of the client's making.
curl -s -D "$T/crlf.h" -o /dev/null --path-as-is "$URL/a%0d%0aX-Injected:1"
tr -d '\r' < "$T/crlf.h" > "$T/crlf"
[ "$(grep -c '^Location:' "$T/crlf")" = 1 ] || fail "Location lines: $(cat "$T/crlf")"
grep -qx "Location: $URL/b%0D%0AX-Injected:1" "$T/crlf" || fail "Location: $(grep '^Location' "$T/crlf")"
grep -qi '^X-Injected' "$T/crlf" && fail "a header line came out of the path: $(cat "$T/crlf")"

node_halt

# The rule file goes bad after compiling: the handler refuses to start.
echo 'RewriteRule ^/x /y [nosuchflag]' >> "$RULES"
node_start
( cd "$T" && exec "$T/bin/kiv" -I "testdom_$$" -b $$ >> "$T/kiv.out" 2>&1 ) &
K0=$!
wait_until 20 '! alive $K0' || fail "the handler started with a bad rule file"
wait_until 10 'kiv_lines | grep -q "KIV-00150\] URL rewrite. Failed to process the configuration file. vhost=node1, file=$RULES"' ||
  fail "no KIV-00150: $(kiv_lines | tail -5)"
kiv_lines | grep -q "KIV-00159\] URL rewrite. Bad configuration. RewriteRule: unknown flag 'nosuchflag'" ||
  fail "no KIV-00159: $(kiv_lines | tail -5)"
kiv_lines | grep -q "KIV-00012\] Failed to initialize the URL rewriting function." || fail "no KIV-00012"
node_down
node_check_clean
( cd "$T/config" && ORVANEDIR=$T "$GRAMC" -i orvane.m -o ovconfig.bad > "$T/gramc.bad" 2>&1 ) &&
  fail "gramc accepted the bad rule file"
grep -q "CFL-00417.*nosuchflag" "$T/gramc.bad" || fail "gramc did not name the flag: $(cat "$T/gramc.bad")"
echo "PASS: $TEST_NAME"
