#!/usr/bin/env bash
# The handler's checks in front of a Java engine: a URI whose ACCESS rule shuts everybody out
# gets 403 and the engine never sees the request; a URI behind Basic authentication gets the
# challenge without credentials and 401 with a wrong password, both without reaching the
# engine; with the right password the engine gets the request and the user the handler checked.
TEST_NAME="access and authentication checks of requests for Java engines"
source "$OV_SOURCE_DIR/tests/e2e/lib/zsv_env.bash"
printf 'u:%s:\n' "$(openssl passwd -apr1 -salt abcdefgh pw)" > "$T/apr1.users"
zsv_node "
*ACCESS
nobody      Order = \"deny,allow\", Deny = \"all\"

*AUTHENT
bas         Type = \"Basic\",
            UserFile = \"$T/apr1.users\"

*SVRGROUP
zsvg        SvrType = ZSV

*SERVER
zone        SvgName = zsvg,
            MaxProc = 4

*URI
ushut       URI = \"/shut/\",
            SvrType = ZSV,
            SvrName = zone,
            AccessName = \"nobody\"
uauth       URI = \"/auth/\",
            SvrType = ZSV,
            SvrName = zone,
            AuthentName = \"bas\"
uopen       URI = \"/open/\",
            SvrType = ZSV,
            SvrName = zone"

engine e1 --proto 1 --server zone --id eng-1 --record "$T/e1"
wait_until 20 'grep -q "^registered" "$T/e1.out"' || fail "engine not answered:"
URL=http://127.0.0.1:$PORT
code() { curl -s --max-time 10 -o "$T/body" -D "$T/head" -w '%{http_code}' "$@"; }
records() { find "$T" -maxdepth 1 -name 'e1.[0-9]*' | wc -l; }

[ "$(code "$URL/open/x")" = 200 ] || fail "an unguarded URI: $(cat "$T/body")"
[ "$(records)" = 1 ] || fail "the unguarded request did not reach the engine once: $(records)"

# Refused before the engine: every answer comes from the handler.
while read -r what want args; do
  # shellcheck disable=SC2086
  got=$(code $args)
  [ "$got" = "$want" ] || fail "$what: $got, not $want ($(cat "$T/body"))"
  [ "$(records)" = 1 ] || fail "$what reached the engine"
done <<ROWS
access-denied      403 $URL/shut/x
no-credentials     401 $URL/auth/x
wrong-password     401 -u u:bad $URL/auth/x
unknown-user       401 -u v:pw $URL/auth/x
ROWS
code "$URL/auth/x" > /dev/null
grep -qi '^WWW-Authenticate: Basic' "$T/head" || fail "no Basic challenge: $(cat "$T/head")"

[ "$(code -u u:pw "$URL/auth/x")" = 200 ] || fail "the right password: $(cat "$T/body")"
[ "$(records)" = 2 ] || fail "the authenticated request did not reach the engine"
rec=$(cat "$T/e1.2")
grep -q "REMOTE_USER"$'\t'"u" <<< "$rec" || fail "the checked user did not reach the engine: $(tr '\t' ' ' <<< "$rec")"

node_halt
stop_engines
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/*.out "$T"/log/* 2> /dev/null && fail "sanitizer report"
node_check_clean
echo "PASS: $TEST_NAME"
