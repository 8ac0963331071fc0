#!/usr/bin/env bash
# Sticky routing cookie with real clients. Method 1 (OVRoutingCookieKey R): the first response
# sets R=<group id>.<member id>;path=/app and a client sending it back stays on that member and
# gets no new cookie. Method 0 (no routing cookie): a JSESSIONID ending in a member's
# StickySessionRoutingId keeps the session on that member; one without '.' rotates. Method 2
# (OVRoutingCookieKey = the session cookie's name): the member's marker is inserted into the back
# end's session cookie, a request carrying it stays on that member, and the back end receives
# its cookie without the marker.
TEST_NAME="reverse proxy sticky cookie"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

IFS=, read -r P0 P1 <<< "$(free_ports 2)"
python3 "$OV_SOURCE_DIR/tests/e2e/stubs/upstream.py" "$P0" "$T/b0.log" b0 &
python3 "$OV_SOURCE_DIR/tests/e2e/stubs/upstream.py" "$P1" "$T/b1.log" b1 &
for p in "$P0" "$P1"; do
  wait_until 10 "ss -ltn '( sport = :$p )' | grep -q $p" || fail "back end on $p did not start"
done

NODE_SECTIONS="*REVERSE_PROXY_GROUP
shop        PathPrefix = \"/app/\",
            ServerPathPrefix = \"/\",
            OVRoutingCookieKey = \"R\"
zero        PathPrefix = \"/z/\",
            ServerPathPrefix = \"/\"
two         PathPrefix = \"/t/\",
            ServerPathPrefix = \"/\",
            OVRoutingCookieKey = \"JSESSIONID\"

*REVERSE_PROXY
m1          ServerAddress = \"127.0.0.1:$P0\", ReverseProxyGroupName = shop
m2          ServerAddress = \"127.0.0.1:$P1\", ReverseProxyGroupName = shop
z1          ServerAddress = \"127.0.0.1:$P0\", ReverseProxyGroupName = zero, StickySessionRoutingId = \"node1\"
z2          ServerAddress = \"127.0.0.1:$P1\", ReverseProxyGroupName = zero, StickySessionRoutingId = \"node2\"
m3          ServerAddress = \"127.0.0.1:$P0\", ReverseProxyGroupName = two
m4          ServerAddress = \"127.0.0.1:$P1\", ReverseProxyGroupName = two"
node_config 1
node_boot
URL=http://127.0.0.1:$PORT

# Method 1: the first request goes to m1 and is told to come back there.
hdrs=$(curl -s -D - -o "$T/body" -c "$T/jar" "$URL/app/x" | tr -d '\r')
[ "$(cat "$T/body")" = b0 ] || fail "first request not served by m1: $(cat "$T/body")"
echo "$hdrs" | grep -qx 'Set-Cookie: R=c2hvcA==.bTE=;path=/app' || fail "no routing cookie for m1: $hdrs"
for i in 1 2 3; do
  hdrs=$(curl -s -D - -o "$T/body" -b "$T/jar" "$URL/app/x" | tr -d '\r')
  [ "$(cat "$T/body")" = b0 ] || fail "request $i with m1's cookie went to $(cat "$T/body")"
  echo "$hdrs" | grep -qi '^Set-Cookie:' && fail "a stuck request got a new routing cookie: $hdrs"
done
# The cookie of m2 sends the request there; the back end sees the routing cookie as sent.
[ "$(curl -s -b 'R=c2hvcA==.bTI=' "$URL/app/x")" = b1 ] || fail "m2's cookie did not reach m2"
[ "$(curl -s -b 'R=c2hvcA==.bTI=' "$URL/app/cookie")" = "R=c2hvcA==.bTI=" ] || fail "routing cookie of method 1 altered"

# Method 0: the routing id the back end appended to its session id.
for i in 1 2 3; do
  [ "$(curl -s -b 'JSESSIONID=abc.node2' "$URL/z/x")" = b1 ] || fail "JSESSIONID=abc.node2 request $i not on z2"
done
got=$(for i in 1 2; do curl -s -b 'JSESSIONID=abc' "$URL/z/x"; echo; done | sort -u | tr '\n' ' ')
[ "$got" = "b0 b1 " ] || fail "a session id without a routing id should rotate: $got"

# Method 2: m3's marker (Base64 of its name between '!' and '@') goes into the back end's cookie.
hdrs=$(curl -s -D - -o "$T/body" "$URL/t/session" | tr -d '\r')
[ "$(cat "$T/body")" = b0 ] || fail "first request not served by m3: $(cat "$T/body")"
echo "$hdrs" | grep -qx 'Set-Cookie: JSESSIONID=!bTM=@xyz; Path=/' || fail "marker not inserted: $hdrs"
for i in 1 2 3; do
  out=$(curl -s -D "$T/h" -b 'JSESSIONID=!bTM=@xyz' "$URL/t/cookie")
  [ "$out" = "JSESSIONID=xyz" ] || fail "back end received $out"
  tr -d '\r' < "$T/h" | grep -qx 'X-Upstream: b0' || fail "request $i with m3's marker left m3: $(cat "$T/h")"
done
# m4's marker goes to m4, whose own Set-Cookie gets m4's marker.
hdrs=$(curl -s -D - -o "$T/body" -b 'JSESSIONID=!bTQ=@abc' "$URL/t/session" | tr -d '\r')
[ "$(cat "$T/body")" = b1 ] || fail "m4's marker did not reach m4"
echo "$hdrs" | grep -qx 'Set-Cookie: JSESSIONID=!bTQ=@xyz; Path=/' || fail "m4's marker not inserted: $hdrs"
node_halt
