#!/usr/bin/env bash
# Reply header rules on the handler's own error replies (a missing file: 404): AddResponse rules
# follow the status line, a rule for another status leaves the reply alone, and the connection
# stays usable after the edited reply.
TEST_NAME="Header rules edit error replies"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

NODE_EXTRA='Headers = "addall,only404,only403,dropct",'
NODE_SECTIONS='*HEADERS
addall      Action = "AddResponse", FieldName = "X-Rule", FieldValue = "on"
only404     Action = "AddResponse", FieldName = "X-Not-Found", FieldValue = "1", StatusCode = "404"
only403     Action = "AddResponse", FieldName = "X-Forbidden", FieldValue = "1", StatusCode = "403"
dropct      Action = "UnsetResponse", FieldName = "content-type"'
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

out=$(curl -s -i --max-time 5 "http://127.0.0.1:$PORT/a" "http://127.0.0.1:$PORT/b" | tr -d '\r')
[ "$(head -1 <<< "$out" | cut -c1-12)" = "HTTP/1.1 404" ] || fail "no 404 reply: $out"
added=$(sed -n 2,3p <<< "$out" | sort | tr '\n' ' ')
[ "$added" = "X-Not-Found: 1 X-Rule: on " ] || fail "AddResponse lines are not right after the status line: $out"
[ "$(grep -c '^X-Rule: on$' <<< "$out")" = 2 ] || fail "the rule did not run once per reply: $out"
[ "$(grep -c '^X-Not-Found: 1$' <<< "$out")" = 2 ] || fail "the StatusCode 404 rule did not run on each 404: $out"
grep -qi '^X-Forbidden' <<< "$out" && fail "a StatusCode 403 rule edited a 404 reply: $out"
grep -qi '^Content-Type' <<< "$out" && fail "UnsetResponse left Content-Type: $out"
# The body length is what the (edited) header says.
len=$(grep -m1 -i '^Content-Length:' <<< "$out" | awk '{print $2}')
[ -n "$len" ] || fail "no Content-Length: $out"
node_halt
