#!/usr/bin/env bash
# COPY and MOVE judge their Destination as a request for it would be judged: a page behind Basic
# authentication is not replaced by an anonymous client (401 with the section's challenge) nor
# with wrong credentials, but is with good ones; a destination under another section than the
# source's needs that section's credentials too; a CGI program that PUT and DELETE may not touch
# is not replaced by a MOVE either (405); a directory whose ACCESS rule shuts the client out is
# not written (403).
TEST_NAME="WebDAV COPY and MOVE pass the Destination's rules"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v openssl > /dev/null || fail "openssl is not installed"

D=$T/docs
mkdir -p "$D/private" "$D/other" "$D/cgi" "$D/shut"
echo "guarded page" > "$D/private/index.html"
echo "guarded other" > "$D/other/page.html"
echo "#!/bin/sh" > "$D/cgi/prog.cgi"
echo "kept" > "$D/shut/kept.txt"
printf 'u:%s:\nv:%s:\n' "$(openssl passwd -apr1 -salt abcdefgh pw)" "$(openssl passwd -apr1 -salt abcdefgh pw)" \
  > "$T/a.users"
printf 'u:%s:\n' "$(openssl passwd -apr1 -salt hgfedcba pw)" > "$T/b.users"

NODE_EXTRA='Method = "PUT,DELETE,MKCOL,COPY,MOVE,PROPFIND",'
NODE_SECTIONS="*ACCESS
nobody      Order = \"deny,allow\", Deny = \"all\"

*AUTHENT
bas         Type = \"Basic\",
            UserFile = \"$T/a.users\"

*AUTHENT
oth         Type = \"Basic\",
            UserFile = \"$T/b.users\"

*DIRECTORY
shut        Directory = \"$D/shut\",
            AccessName = \"nobody\"

*SVRGROUP
cgig        SvrType = CGI

*SERVER
cgis        SvgName = cgig

*URI
cgiu        URI = \"/cgi/\",
            SvrType = CGI,
            SvrName = cgis

*URI
priv        URI = \"/private/\",
            SvrType = \"HTML\",
            AuthentName = \"bas\"

*URI
othr        URI = \"/other/\",
            SvrType = \"HTML\",
            AuthentName = \"oth\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL="http://127.0.0.1:$PORT"

# code METHOD PATH [curl args]: the status alone.
code() {
  local m=$1 p=$2
  shift 2
  curl -s -o /dev/null --max-time 10 -w '%{http_code}' -X "$m" "$@" "$URL$p"
}
fresh() { for f in "$@"; do echo "from $f" > "$D/$f"; done; }

# Behind Basic authentication: the challenge of the destination's section, nothing replaced.
fresh hello.txt
hdrs=$(curl -s -D - -o /dev/null --max-time 10 -X COPY -H "Destination: /private/index.html" "$URL/hello.txt" |
  tr -d '\r')
grep -q '^HTTP/1.1 401' <<< "$hdrs" || fail "anonymous COPY onto a guarded page: want 401: $hdrs"
grep -qx 'WWW-Authenticate: Basic realm="bas"' <<< "$hdrs" || fail "no challenge of the destination's section: $hdrs"
while IFS='|' read -r method user want; do
  fresh hello.txt
  args=(-H "Destination: http://127.0.0.1:$PORT/private/index.html")
  [ -n "$user" ] && args+=(-u "$user")
  got=$(code "$method" /hello.txt "${args[@]}")
  [ "$got" = "$want" ] || fail "$method onto the guarded page as '$user': $got, expected $want"
  [ "$(cat "$D/private/index.html")" = "guarded page" ] || fail "$method as '$user' replaced the guarded page"
  [ -e "$D/hello.txt" ] || fail "a refused $method as '$user' took the source away"
done <<'CASES'
MOVE||401
COPY|u:wrong|401
MOVE|nobody:pw|401
CASES
[ "$(code COPY /hello.txt -u u:pw -H "Destination: /private/index.html")" = 204 ] ||
  fail "COPY onto the guarded page with good credentials is not 204"
[ "$(cat "$D/private/index.html")" = "from hello.txt" ] || fail "the allowed COPY did not replace the page"

# From one guarded section into another: the credentials must pass both.
[ "$(code COPY /private/index.html -u u:pw -H "Destination: /other/page.html")" = 204 ] ||
  fail "COPY between two sections with credentials good for both is not 204"
[ "$(cat "$D/other/page.html")" = "from hello.txt" ] || fail "the COPY between sections did not land"
echo "guarded other" > "$D/other/page.html"
[ "$(code COPY /private/index.html -u v:pw -H "Destination: /other/page.html")" = 401 ] ||
  fail "COPY into a section the credentials do not open is not 401"
[ "$(cat "$D/other/page.html")" = "guarded other" ] || fail "a refused COPY between sections replaced the page"

# A CGI program: PUT and DELETE are refused there, and so are MOVE and COPY onto it.
fresh hello.txt
for req in "PUT /cgi/prog.cgi --data-binary x" "DELETE /cgi/prog.cgi" \
  "MOVE /hello.txt -H Destination:/cgi/prog.cgi" "COPY /hello.txt -H Destination:/cgi/new.cgi"; do
  # shellcheck disable=SC2086
  got=$(code $req)
  [ "$got" = 405 ] || fail "$req: $got, expected 405"
done
[ "$(cat "$D/cgi/prog.cgi")" = "#!/bin/sh" ] || fail "the CGI program was replaced"
[ ! -e "$D/cgi/new.cgi" ] && [ -e "$D/hello.txt" ] || fail "a refused write at a CGI path changed the tree"

# A directory whose ACCESS rule shuts the client out.
[ "$(code COPY /hello.txt -H "Destination: /shut/kept.txt")" = 403 ] || fail "COPY into a shut directory is not 403"
[ "$(cat "$D/shut/kept.txt")" = kept ] || fail "COPY wrote into a shut directory"

# An unguarded destination still works without credentials.
[ "$(code MOVE /hello.txt -H "Destination: /moved.txt")" = 201 ] && [ -e "$D/moved.txt" ] ||
  fail "MOVE to an open destination"

node_halt
