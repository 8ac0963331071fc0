#!/usr/bin/env bash
# Sticky routing cookie, method 2 (OVRoutingCookieKey = the session cookie's name): the member's
# marker is inserted into the back end's session cookie, a request carrying it stays on that
# member, and the back end receives its cookie without the marker.
TEST_NAME="reverse proxy sticky marker"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

IFS=, read -r P0 P1 <<< "$(free_ports 2)"
python3 "$OV_SOURCE_DIR/tests/e2e/stubs/upstream.py" "$P0" "$T/b0.log" b0 &
python3 "$OV_SOURCE_DIR/tests/e2e/stubs/upstream.py" "$P1" "$T/b1.log" b1 &
for p in "$P0" "$P1"; do
  wait_until 10 "ss -ltn '( sport = :$p )' | grep -q $p" || fail "back end on $p did not start"
done

NODE_SECTIONS="*REVERSE_PROXY_GROUP
two         PathPrefix = \"/t/\",
            ServerPathPrefix = \"/\",
            OVRoutingCookieKey = \"JSESSIONID\"

*REVERSE_PROXY
m1          ServerAddress = \"127.0.0.1:$P0\", ReverseProxyGroupName = two
m2          ServerAddress = \"127.0.0.1:$P1\", ReverseProxyGroupName = two"
node_config 1
node_boot
URL=http://127.0.0.1:$PORT

hdrs=$(curl -s -D - -o "$T/body" "$URL/t/session" | tr -d '\r')
[ "$(cat "$T/body")" = b0 ] || fail "first request not served by m1: $(cat "$T/body")"
echo "$hdrs" | grep -qx 'Set-Cookie: JSESSIONID=!bTE=@xyz; Path=/' || fail "marker not inserted: $hdrs"
for i in 1 2 3; do
  out=$(curl -s -D "$T/h" -b 'JSESSIONID=!bTE=@xyz' "$URL/t/cookie")
  [ "$out" = "JSESSIONID=xyz" ] || fail "back end received $out"
  tr -d '\r' < "$T/h" | grep -qx 'X-Upstream: b0' || fail "request $i with m1's marker left m1: $(cat "$T/h")"
done
# m2's marker goes to m2, whose own Set-Cookie gets m2's marker.
hdrs=$(curl -s -D - -o "$T/body" -b 'JSESSIONID=!bTI=@abc' "$URL/t/session" | tr -d '\r')
[ "$(cat "$T/body")" = b1 ] || fail "m2's marker did not reach m2"
echo "$hdrs" | grep -qx 'Set-Cookie: JSESSIONID=!bTI=@xyz; Path=/' || fail "m2's marker not inserted: $hdrs"
node_halt
