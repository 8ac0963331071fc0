#!/usr/bin/env bash
# A server's own session cookie (SessionIdCookieKey) and its path-parameter key (SessionIdUrlKey)
# name the engine that made the session: requests carrying either stay on that engine, the
# cookie wins over the path parameter, and an unknown engine id leaves the choice free.
TEST_NAME="session keys of a Java server keep requests on their engine"
source "$OV_SOURCE_DIR/tests/e2e/lib/zsv_env.bash"
zsv_node '
*SVRGROUP
zsvg        SvrType = ZSV

*SERVER
zone        SvgName = zsvg,
            MaxProc = 4,
            SessionIdCookieKey = "APPSESS",
            SessionIdUrlKey = "appsess"

*URI
u1          URI = "/one/",
            SvrType = ZSV,
            SvrName = zone'
engine eng-a --proto 1 --server zone --id eng-a
engine eng-b --proto 2 --server zone --id eng-b
wait_until 20 'grep -q "^registered msgtype=1101" "$T/eng-a.out" && grep -q "^registered msgtype=1101" "$T/eng-b.out"' ||
  fail "engines not registered: $(cat "$T/eng-a.out" "$T/eng-b.out")"

URL=http://127.0.0.1:$PORT/one
served_by() { curl -s --max-time 10 "$@" | cut -d' ' -f2; }
for id in eng-a eng-b; do
  for _ in 1 2 3; do
    got=$(served_by -b "other=1; APPSESS=0123abcd.$id" "$URL/x")
    [ "$got" = "$id" ] || fail "cookie APPSESS for $id served by '$got'"
    got=$(served_by "$URL/x;appsess=0123abcd.$id")
    [ "$got" = "$id" ] || fail "path parameter for $id served by '$got'"
  done
done
# The cookie decides before the path parameter.
got=$(served_by -b "APPSESS=0123abcd.eng-b" "$URL/x;appsess=0123abcd.eng-a")
[ "$got" = eng-b ] || fail "cookie and path parameter: served by '$got'"
# An engine this handler does not know: any engine serves.
got=$(served_by -b "APPSESS=0123abcd.nosuch" "$URL/x")
case "$got" in eng-a | eng-b) ;; *) fail "unknown engine id: '$got'" ;; esac

node_halt
stop_engines
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/*.out "$T"/log/* 2> /dev/null && fail "sanitizer report"
node_check_clean
echo "PASS: $TEST_NAME"
