#!/usr/bin/env bash
# SCGI servers through a booted node: the server receives the netstring (CONTENT_LENGTH first,
# SCGI 1 second, ',' after the pairs) and the body, and its CGI-style reply reaches curl; a
# stopped server gives 500 with CRAVEL-00035 in the log; a server that stops reading gives 500
# within the TimeOut.
TEST_NAME="SCGI servers through a booted node"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

cravel_link
SCGI=$OV_SOURCE_DIR/tests/e2e/stubs/scgi_server.py

python3 "$SCGI" "$T/port1" "$T/record" & SRV1=$!
python3 "$SCGI" "$T/port2" "$T/record2" stall & SRV2=$!
wait_until 20 '[ -s "$T/port1" ] && [ -s "$T/port2" ]' || fail "SCGI servers did not start"
DEAD=$(free_port) || fail "no free port"
NODE_EXTRA="TimeOut = 2," 
NODE_SECTIONS="
*SVRGROUP
cgigrp      SvrType = CGI

*SERVER
cgisvr      SvgName = cgigrp,
            MinProc = 1,
            MaxProc = 1

*URI
scgiu       URI = \"/scgi/\",
            SvrType = CGI,
            SvrName = cgisvr,
            SCGI = Y,
            SCGIServer = \"127.0.0.1:$(cat "$T/port1")\"

*URI
deadu       URI = \"/dead/\",
            SvrType = CGI,
            SvrName = cgisvr,
            SCGI = Y,
            SCGIServer = \"127.0.0.1:$DEAD\"

*URI
stallu      URI = \"/stall/\",
            SvrType = CGI,
            SvrName = cgisvr,
            SCGI = Y,
            SCGIServer = \"127.0.0.1:$(cat "$T/port2")\""
node_config 1
node_boot
script_server_ready cgisvr
U="http://127.0.0.1:$PORT"

out=$(curl -s "$U/scgi/app/x") || fail "GET through SCGI failed"
[ "$out" = "scgi uri=/scgi/app/x body=0" ] || fail "SCGI reply did not reach curl: $out"
line=$(head -1 "$T/record")
case "$line" in
  [0-9]*:CONTENT_LENGTH\|0\|SCGI\|1\|*\|,\ body=0) ;;
  *) fail "netstring of a GET: $line" ;;
esac
len=${line%%:*}
pairs=${line#*:}
pairs=${pairs%, body=0}
[ "$len" = "${#pairs}" ] || fail "length prefix $len does not count the pairs (${#pairs})"
grep -q 'QUERY_STRING' <<< "$line" && fail "a request without query sent QUERY_STRING"

head -c 100000 /dev/urandom > "$T/post"
out=$(curl -s --data-binary @"$T/post" "$U/scgi/app/p?q=1")
[ "$out" = "scgi uri=/scgi/app/p?q=1 body=100000" ] || fail "POST through SCGI: $out"
tail -1 "$T/record" | grep -q '^[0-9]*:CONTENT_LENGTH|100000|SCGI|1|.*QUERY_STRING|q=1|' || fail "POST netstring: $(tail -1 "$T/record")"

code=$(curl -s -o /dev/null -w '%{http_code}' "$U/dead/x")
[ "$code" = 500 ] || fail "stopped SCGI server gave $code"
wait_until 10 '[ "$(count_code CRAVEL-00035)" -ge 1 ]' || fail "no CRAVEL-00035 for the refused connect"

head -c 4000000 /dev/zero > "$T/big"
start=$SECONDS
code=$(curl -s -m 30 -o /dev/null -w '%{http_code}' --data-binary @"$T/big" "$U/stall/x")
[ "$code" = 500 ] || fail "a server that stops reading gave $code"
[ $((SECONDS - start)) -lt 20 ] || fail "the stalled server held the request $((SECONDS - start)) s"

node_halt
kill "$SRV1" "$SRV2"
wait "$SRV1" "$SRV2" 2> /dev/null
node_check_clean
echo "PASS: $TEST_NAME"
