#!/usr/bin/env bash
# Entry rules of CGI requests through a booted node: a DIRECTORY whose ACCESS section shuts the
# client out gets 403 and its program never runs, a DIRECTORY that asks for TLS refuses a clear
# connection, and an EXPIRES entry adds Cache-Control and Expires lines to a script's reply.
TEST_NAME="CGI entry rules (ACCESS, SSL options, Expires) through a booted node"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

NODE_EXTRA='Expires = "hour",'
CGI_SECTIONS="
*ACCESS
nobody      Order = \"deny,allow\", Deny = \"all\", Method = \"GET, POST\"

*DIRECTORY
shut        Directory = \"$T/docs/cgi-bin/shut\",
            AccessName = \"nobody\"

*DIRECTORY
tlsonly     Directory = \"$T/docs/cgi-bin/tls\",
            Options = \"SSLRequireSSL\"

*EXPIRES
hour        Url = \"/cgi-bin/cached\",
            ExpiresTime = \"A3600\""
cgi_node

mkdir -p "$T/docs/cgi-bin/shut" "$T/docs/cgi-bin/tls" "$T/docs/cgi-bin/cached"
marked_cgi() {
  cat > "$T/docs/cgi-bin/$1" <<EOS
#!/bin/sh
touch "$T/ran.\$(basename "\$0")"
printf 'Content-Type: text/plain\r\n\r\nok\n'
EOS
  chmod 755 "$T/docs/cgi-bin/$1"
}
marked_cgi open.cgi
marked_cgi shut/s.cgi
marked_cgi tls/t.cgi
marked_cgi cached/c.cgi

node_boot
script_server_ready cgisvr
U="http://127.0.0.1:$PORT"

code() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
[ "$(code "$U/cgi-bin/open.cgi")" = 200 ] || fail "an unguarded program did not answer 200"
[ -e "$T/ran.open.cgi" ] || fail "the unguarded program did not run"
[ "$(code "$U/cgi-bin/shut/s.cgi")" = 403 ] || fail "ACCESS denying everybody did not give 403"
[ -e "$T/ran.s.cgi" ] && fail "a program refused by ACCESS ran"
[ "$(code "$U/cgi-bin/tls/t.cgi")" = 403 ] || fail "SSLRequireSSL on a clear connection did not give 403"
[ -e "$T/ran.t.cgi" ] && fail "a program that requires TLS ran on a clear connection"

# Expires lines: an hour after the request, on the entry's Url only.
before=$(date +%s)
curl -s -D "$T/h.cached" -o /dev/null "$U/cgi-bin/cached/c.cgi" || fail "GET cached/c.cgi failed"
after=$(date +%s)
tr -d '\r' < "$T/h.cached" > "$T/h"
grep -qx 'Cache-Control: max-age=3600' "$T/h" || fail "no Cache-Control line: $(cat "$T/h")"
expires=$(sed -n 's/^Expires: //p' "$T/h")
[ -n "$expires" ] || fail "no Expires line: $(cat "$T/h")"
at=$(date -u -d "$expires" +%s) || fail "Expires is not a date: $expires"
[ "$at" -ge $(( before + 3600 - 1 )) ] && [ "$at" -le $(( after + 3600 + 1 )) ] ||
  fail "Expires $expires is not an hour after the request"
[ "$(date -u -d "@$at" '+%a, %d %b %Y %H:%M:%S GMT')" = "$expires" ] || fail "Expires not in RFC 1123 form: $expires"
curl -s -D "$T/h.open" -o /dev/null "$U/cgi-bin/open.cgi"
grep -qi '^expires:\|^cache-control:' "$T/h.open" && fail "Expires lines outside the entry's Url: $(cat "$T/h.open")"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
