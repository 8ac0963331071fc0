#!/usr/bin/env bash
# The application-server library applies the request's URI entry before the service runs: a
# Digest AUTHENT section lets `curl --digest` with the right password through and answers others
# with a challenge, and an ACCESS section that shuts the client out gives 403; the URI without
# either serves as before.
TEST_NAME="application-server URI authentication and access"
source "$OV_SOURCE_DIR/tests/e2e/lib/nort_env.bash"
TRALP="${OV_BUILD_DIR:?}/admin/tralp/tralp"
[ -x "$TRALP" ] || fail "tralp is not built"
"$TRALP" -d -r dig -p Sesame4711 "$T/digest.users" u 2> /dev/null || fail "tralp -d: status $?"

NORT_SECTIONS="
*AUTHENT
dig         Type = \"Digest\",
            UserFile = \"$T/digest.users\"

*ACCESS
nobody      Order = \"deny,allow\", Deny = \"all\"

*URI
sec         URI = \"/sec/\",
            SvrType = WEBSTD,
            SvrName = appsvr,
            AuthentName = \"dig\"

*URI
shut        URI = \"/shut/\",
            SvrType = WEBSTD,
            SvrName = appsvr,
            AccessName = \"nobody\""
nort_boot

[ "$(code "$U/app/svc1")" = 200 ] || fail "the open URI"
head=$(curl -s -o /dev/null -D - "$U/sec/svc1" | tr -d '\r')
echo "$head" | grep -q '^HTTP/1.1 401' && echo "$head" | grep -q '^WWW-Authenticate: Digest ' || fail "no Digest challenge: $head"
[ "$(code --digest -u u:Sesame4711 "$U/sec/svc1")" = 200 ] || fail "the right password was refused"
[ "$(code --digest -u u:bad "$U/sec/svc1")" = 401 ] || fail "a wrong password was let through"
[ "$(code "$U/shut/svc1")" = 403 ] || fail "ACCESS did not shut the client out"
! grep -rq "Sesame4711" "$T/log" || fail "a password reached the logs"

node_halt
