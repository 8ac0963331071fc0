#!/usr/bin/env bash
# What a route's own settings do to its exchanges: its access log takes the records of proxied
# requests (the node's log keeps the others), its HEADERS rules change the response the client
# gets, also a rebuilt one (a redirect), while other requests only see the node's rules; and its
# ACCESS section refuses requests before anything reaches the back end (403, or 405 for a method
# it does not cover).
TEST_NAME="reverse proxy route logging, HEADERS and ACCESS rules"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

upstream_start

NODE_EXTRA='Logging = "nlog", Headers = "nodeh",'
NODE_SECTIONS="*LOGGING
nlog        FileName = \"$T/log/node.log\",
            Format = \"%r %s\"
rlog        FileName = \"$T/log/route.log\",
            Format = \"%r %s\"

*HEADERS
nodeh       Action = \"AddResponse\", FieldName = \"X-Node\", FieldValue = \"1\"
routeh      Action = \"AddResponse\", FieldName = \"X-Route\", FieldValue = \"up\"

*ACCESS
nobad       Order = \"allow,deny\", Allow = \"127.0.0.1\", DenyIf = \"X-Bad ^yes\$\",
            Method = \"GET,HEAD\"

*REVERSE_PROXY
up          PathPrefix = \"/p\",
            AccessName = \"nobad\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\",
            Logging = \"rlog\",
            Headers = \"routeh\""
node_config 1
node_boot
echo hi > "$T/docs/s.txt"
URL=http://127.0.0.1:$PORT

head=$(curl -s -o /dev/null -D - "$URL/p/x" | tr -d '\r')
echo "$head" | grep -q '^X-Route: up$' || fail "the route's rule was not applied: $head"
head=$(curl -s -o /dev/null -D - "$URL/p/elsewhere" | tr -d '\r')
echo "$head" | grep -q '^X-Route: up$' || fail "the route's rule was not applied to a redirect: $head"
head=$(curl -s -o /dev/null -D - "$URL/s.txt" | tr -d '\r')
echo "$head" | grep -q '^X-Node: 1$' && ! echo "$head" | grep -q '^X-Route' || fail "a static file's rules: $head"

wait_until 20 '[ "$(cat "$T/log/route.log" 2> /dev/null | wc -l)" = 2 ]' || fail "route log: $(cat "$T/log/route.log")"
grep -q '^GET /p/x HTTP/1.1 200$' "$T/log/route.log" || fail "route log: $(cat "$T/log/route.log")"
wait_until 20 'grep -q "^GET /s.txt HTTP/1.1 200$" "$T/log/node.log"' || fail "node log: $(cat "$T/log/node.log")"
! grep -q "/p/" "$T/log/node.log" || fail "a proxied request reached the node's log: $(cat "$T/log/node.log")"

# ACCESS: refused requests never reach the back end and are answered by the handler.
before=$(wc -l < "$T/upstream.log")
[ "$(curl -s -o "$T/denied" -w '%{http_code}' -H 'X-Bad: yes' "$URL/p/x")" = 403 ] || fail "DenyIf did not refuse"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST -d a=b "$URL/p/x")" = 405 ] || fail "a method outside the section"
[ "$(wc -l < "$T/upstream.log")" = "$before" ] || fail "a refused request reached the back end: $(tail -2 "$T/upstream.log")"
[ "$(curl -s "$URL/p/x")" = ok ] || fail "an allowed request after the refusals"

node_halt
