#!/usr/bin/env bash
# CGI requests behind Basic and Digest sections that the CGI server checks itself, against user
# files written by tralp: the challenge without credentials, $apr1$ and {SHA} through curl -u, a
# wrong password, curl --digest, Digest credentials replayed on their own URI or another, Basic on
# a Digest section (401 with the Digest challenge), a client the section's ACCESS rule admits, a nonce from a handler's
# challenge accepted by the CGI server, and a user file rewritten while the node runs.
TEST_NAME="CGI requests behind Basic and Digest authentication"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

TRALP="${OV_BUILD_DIR:?}/admin/tralp/tralp"
[ -x "$TRALP" ] || fail "tralp is not built"
cravel_link

"$TRALP" -p pw "$T/apr1.users" u 2> /dev/null || fail "tralp apr1: status $?"
"$TRALP" -s -p pw "$T/sha.users" u 2> /dev/null || fail "tralp -s: status $?"
"$TRALP" -d -r dig -p pw "$T/digest.users" u 2> /dev/null || fail "tralp -d: status $?"

NODE_SECTIONS="*ACCESS
lo          Allow = \"127.0.0.1\"

*AUTHENT
bas         Type = \"Basic\",
            UserFile = \"$T/apr1.users\"

*AUTHENT
sha         Type = \"Basic\",
            UserFile = \"$T/sha.users\"

*AUTHENT
dig         Type = \"Digest\",
            UserFile = \"$T/digest.users\"

*AUTHENT
opn         Type = \"Basic\",
            UserFile = \"$T/apr1.users\",
            AccessName = \"lo\"

*SVRGROUP
cgigrp      SvrType = CGI

*SERVER
cgisvr      SvgName = cgigrp,
            MinProc = 1,
            MaxProc = 1

*URI
ub          URI = \"/b/\",
            SvrType = CGI,
            SvrName = cgisvr,
            AuthentName = \"bas\"

*URI
us          URI = \"/s/\",
            SvrType = CGI,
            SvrName = cgisvr,
            AuthentName = \"sha\"

*URI
ug          URI = \"/g/\",
            SvrType = CGI,
            SvrName = cgisvr,
            AuthentName = \"dig\"

*URI
uo          URI = \"/open/\",
            SvrType = CGI,
            SvrName = cgisvr,
            AuthentName = \"opn\"

*URI
hg          URI = \"/hg/\",
            SvrType = \"HTML\",
            AuthentName = \"dig\""
node_config 1
for d in b s g open; do
  mkdir -p "$T/docs/$d"
  printf '#!/bin/sh\nprintf "Content-Type: text/plain\\r\\n\\r\\n%s user=%%s\\n" "$REMOTE_USER"\n' "$d" > "$T/docs/$d/x.cgi"
  cp "$T/docs/$d/x.cgi" "$T/docs/$d/y.cgi"
  chmod 755 "$T/docs/$d/x.cgi" "$T/docs/$d/y.cgi"
done
mkdir -p "$T/docs/hg" && echo static > "$T/docs/hg/f.txt"
node_boot
script_server_ready cgisvr
U="http://127.0.0.1:$PORT"

code() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"; }
# The process exists before it has registered with the handler: wait for its first answer.
wait_until 20 '[ "$(code "$U/b/x.cgi")" = 401 ]' || fail "the CGI server never answered: $(curl -si --max-time 10 "$U/b/x.cgi")"

# Without credentials: the CGI server answers 401 with its section's challenge, no program runs.
hdrs=$(curl -s -D - -o "$T/body" --max-time 10 "$U/b/x.cgi" | tr -d '\r')
grep -q '^HTTP/1.1 401' <<< "$hdrs" || fail "no credentials: want 401: $hdrs"
grep -qx 'WWW-Authenticate: Basic realm="bas"' <<< "$hdrs" || fail "no Basic challenge of bas: $hdrs"
grep -q 'user=' "$T/body" && fail "the program ran without credentials"
hdrs=$(curl -s -D - -o /dev/null --max-time 10 "$U/g/x.cgi" | tr -d '\r')
grep -q '^WWW-Authenticate: Digest realm="dig", qop="auth", nonce="[0-9a-f]*", opaque="[0-9a-f]*"$' <<< "$hdrs" ||
  fail "no Digest challenge of dig: $hdrs"

while read -r want path user; do
  got=$(code -u "$user" "$U$path")
  [ "$got" = "$want" ] || fail "$path as $user: want $want, got $got"
done <<'CASES'
200 /b/x.cgi u:pw
401 /b/x.cgi u:wrong
401 /b/x.cgi nobody:pw
200 /s/x.cgi u:pw
401 /s/x.cgi u:wrong
401 /g/x.cgi u:pw
CASES
[ "$(curl -s --max-time 10 -u u:pw "$U/b/x.cgi")" = "b user=u" ] || fail "Basic: wrong body"
hdrs=$(curl -s -D - -o /dev/null --max-time 10 -u u:wrong "$U/b/x.cgi" | tr -d '\r')
grep -qx 'WWW-Authenticate: Basic realm="bas"' <<< "$hdrs" || fail "wrong password: no challenge: $hdrs"
hdrs=$(curl -s -D - -o /dev/null --max-time 10 -u u:pw "$U/g/x.cgi" | tr -d '\r')
grep -q '^WWW-Authenticate: Digest realm="dig"' <<< "$hdrs" || fail "Basic on a Digest section: no Digest challenge: $hdrs"

# Digest through curl's own client; its Authorization replayed for another program fails.
out=$(curl -s -i --max-time 10 --digest -u u:pw "$U/g/x.cgi" | tr -d "\r")
grep -qx "g user=" <<< "$out" || fail "curl --digest: want the program's reply: $out"
[ "$(code --digest -u u:wrong "$U/g/x.cgi")" = 401 ] || fail "curl --digest, wrong password: want 401"
curl -sv --max-time 10 --digest -u u:pw -o /dev/null "$U/g/x.cgi" 2> "$T/digest.err"
auth=$(grep -i '^> Authorization: Digest' "$T/digest.err" | tail -1 | sed 's/^> //' | tr -d '\r')
[ -n "$auth" ] || fail "curl sent no Digest credentials"
# Played again, even for their own URI, they are refused: the nonce's count did not grow.
[ "$(code -H "$auth" "$U/g/x.cgi")" = 401 ] || fail "Digest credentials replayed for their own URI: want 401"
[ "$(code -H "$auth" "$U/g/y.cgi")" = 401 ] || fail "Digest credentials replayed on another URI: want 401"

# A nonce from the handler's own challenge (a static section of the same realm) is good here.
nonce=$(curl -s -D - -o /dev/null --max-time 10 "$U/hg/f.txt" | tr -d '\r' | sed -n 's/.*nonce="\([0-9a-f]*\)".*/\1/p')
[ -n "$nonce" ] || fail "the handler gave no Digest challenge"
md5() { printf '%s' "$1" | md5sum | cut -d' ' -f1; }
resp=$(md5 "$(md5 u:dig:pw):$nonce:00000001:c0ffee:auth:$(md5 GET:/g/x.cgi)")
h="Authorization: Digest username=\"u\", realm=\"dig\", nonce=\"$nonce\", uri=\"/g/x.cgi\", qop=auth, nc=00000001, cnonce=\"c0ffee\", response=\"$resp\""
[ "$(curl -s --max-time 10 -H "$h" "$U/g/x.cgi")" = "g user=" ] || fail "a handler's nonce was refused by the CGI server"
bad="Authorization: Digest username=\"u\", realm=\"dig\", nonce=\"${nonce%?}0\", uri=\"/g/x.cgi\", qop=auth, nc=00000001, cnonce=\"c0ffee\", response=\"$resp\""
[ "${nonce: -1}" = 0 ] || [ "$(code -H "$bad" "$U/g/x.cgi")" = 401 ] || fail "an altered nonce was accepted"

# The ACCESS rule of opn admits loopback clients without credentials.
[ "$(curl -s --max-time 10 "$U/open/x.cgi")" = "open user=" ] || fail "client admitted by ACCESS did not run the program"

# A user file rewritten while the node runs is read anew: the old password stops working.
sleep 1
"$TRALP" -p pw2 "$T/apr1.users" u 2> /dev/null || fail "tralp update: status $?"
[ "$(code -u u:pw "$U/b/x.cgi")" = 401 ] || fail "old password still accepted after the file changed"
[ "$(code -u u:pw2 "$U/b/x.cgi")" = 200 ] || fail "new password refused after the file changed"

grep -rqE 'u:pw|pw2' "$T/log" && fail "a password reached a log"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
