#!/usr/bin/env bash
# NODE and VHOST Method as the reference and the guide describe it: a list adds its methods to
# the default GET, POST, HEAD, OPTIONS, so a node whose list is "GET, HEAD, PROPFIND" still takes
# POST and OPTIONS and lists them in Allow; words led by "-" take methods away, so a virtual host
# with "-POST, -OPTIONS, PROPFIND" answers POST and OPTIONS with 405 and an Allow line without
# them, and still serves GET, HEAD and PROPFIND.
TEST_NAME="NODE and VHOST Method add to the default and '-' removes"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

VPORT=$(free_port) || fail "no free port"
NODE_EXTRA='Method = "GET, HEAD, PROPFIND",'
NODE_SECTIONS="*VHOST
vh          HostName = \"vh.test\",
            DocRoot = \"$T/docs\",
            Method = \"-POST, -OPTIONS, PROPFIND\",
            Listen = \"127.0.0.1:$VPORT\""
node_config 1
echo "page" > "$T/docs/page.html"
node_boot
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
wait_until 20 'ss -Hltn "sport = :$VPORT" | grep -q .' || fail "virtual-host port $VPORT not open"
ask() { curl -si --max-time 10 "$@" | tr -d '\r'; }
status() { head -1 <<< "$1" | cut -d' ' -f2; }
allow() { sed -n 's/^Allow: //p' <<< "$1" | head -1; }

r=$(ask -X OPTIONS "http://127.0.0.1:$PORT/page.html")
[ "$(status "$r")" = 200 ] || fail "OPTIONS on a node with \"GET, HEAD, PROPFIND\": $r"
for m in GET POST HEAD OPTIONS PROPFIND; do
  grep -qw "$m" <<< "$(allow "$r")" || fail "the node's Allow lacks $m (the list adds to the default): $(allow "$r")"
done
r=$(ask -X POST --data x "http://127.0.0.1:$PORT/page.html")
[ "$(status "$r")" = 405 ] && fail "POST refused on a node whose list only adds to the default: $r"

V="http://127.0.0.1:$VPORT"
for m in POST OPTIONS; do
  r=$(ask -X "$m" -H 'Host: vh.test' --data x "$V/page.html")
  [ "$(status "$r")" = 405 ] || fail "$m on a virtual host with -POST, -OPTIONS: not 405: $r"
  a=$(allow "$r")
  [ -n "$a" ] || fail "the 405 for $m has no Allow line: $r"
  grep -qw "POST\|OPTIONS" <<< "$a" && fail "Allow still lists a removed method: $a"
  for kept in GET HEAD PROPFIND; do grep -qw "$kept" <<< "$a" || fail "Allow lacks $kept: $a"; done
done
[ "$(curl -s --max-time 10 -H 'Host: vh.test' "$V/page.html")" = page ] || fail "GET on the virtual host"
r=$(ask -X PROPFIND -H 'Host: vh.test' -H 'Depth: 0' "$V/page.html")
[ "$(status "$r")" = 207 ] || fail "PROPFIND on the virtual host: $r"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
