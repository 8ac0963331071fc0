#!/usr/bin/env bash
# Header rules through the dispatch: an AddRequest rule shows in the TRACE echo, an AddResponse
# rule follows the status line of OPTIONS answers and of error replies, and a StatusCode 404 rule
# leaves 200 replies alone.
TEST_NAME="Header rules on dispatched requests"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

NODE_EXTRA='Headers = "addreq,addresp,only404", Method = "TRACE",'
NODE_SECTIONS='*HEADERS
addreq      Action = "AddRequest", FieldName = "X-Added", FieldValue = "by-rule"
addresp     Action = "AddResponse", FieldName = "X-Rule", FieldValue = "on"
only404     Action = "AddResponse", FieldName = "X-Not-Found", FieldValue = "1", StatusCode = "404"'
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

trace=$(curl -s -i --max-time 5 -X TRACE "http://127.0.0.1:$PORT/t" | tr -d '\r')
grep -q '^X-Added: by-rule$' <<< "$trace" || fail "AddRequest missing from the TRACE echo: $trace"

opts=$(curl -s -i --max-time 5 -X OPTIONS "http://127.0.0.1:$PORT/" | tr -d '\r')
[ "$(sed -n 2p <<< "$opts")" = "X-Rule: on" ] || fail "AddResponse not after the OPTIONS status line: $opts"
grep -qi '^X-Not-Found' <<< "$opts" && fail "a StatusCode 404 rule edited a 200 reply: $opts"

nf=$(curl -s -i --max-time 5 "http://127.0.0.1:$PORT/missing.html" | tr -d '\r')
[ "$(head -1 <<< "$nf" | cut -c1-12)" = "HTTP/1.1 404" ] || fail "no 404 for a missing file: $nf"
grep -q '^X-Not-Found: 1$' <<< "$nf" || fail "the 404 rule did not apply: $nf"
[ "$(sed -n 2p <<< "$nf")" = "X-Not-Found: 1" ] || [ "$(sed -n 3p <<< "$nf")" = "X-Not-Found: 1" ] ||
  fail "AddResponse lines not after the error reply's status line: $nf"
node_halt
