#!/usr/bin/env bash
# Real clients against a node whose configuration has a virtual host, a CGI and an application
# server URI and a redirect: the handler's own OPTIONS and TRACE answers, method refusals with
# their Allow lines, the configured redirect, the refusal of an unknown host on a port only a
# virtual host listens on, and a PUT to a script that never writes the document tree.
TEST_NAME="routing and dispatch answer real clients"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

VPORT=$(free_port) || fail "no free port"
NODE_EXTRA='ErrorLog = "errlog", Method = "PUT,DELETE,TRACE",'
NODE_SECTIONS="*LOGGING
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\"

*VHOST
vh          HostName = \"vh.test\",
            DocRoot = \"$T/docs\",
            Method = \"-HEAD,-OPTIONS\",
            Listen = \"127.0.0.1:$VPORT\"

*SVRGROUP
cgig        SvrType = CGI
appg        SvrType = WEBSTD

*SERVER
cgis        SvgName = cgig
apps        SvgName = appg

*SERVICE
appsvc      SvrName = apps

*URI
cgiu        URI = \"/cgi/\",
            SvrType = CGI,
            SvrName = cgis
appu        URI = \"/app/\",
            SvrType = WEBSTD,
            SvcName = appsvc
oldu        URI = \"/old/\",
            SvrType = HTML,
            Redirect = \"http://new.example/\$\",
            RedirectStatus = \"301\""
node_config 1
node_start
node_start_pyl
start_kiv
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
wait_until 20 'ss -Hltn "sport = :$VPORT" | grep -q .' || fail "virtual-host port $VPORT not open"

URL=http://127.0.0.1:$PORT
# ask ARGS: the reply head and body of one curl request, CR removed.
ask() { curl -si --max-time 10 "$@" | tr -d '\r'; }
status() { head -1 <<< "$1" | cut -d' ' -f2; }
hdr() { sed -n "s/^$2: //p" <<< "$1" | head -1; }

# OPTIONS: the configured methods masked by the server type.
r=$(ask -X OPTIONS -H 'Host: vh.test' "http://127.0.0.1:$VPORT/")
[ "$(hdr "$r" Allow)" = "GET, POST" ] || fail "OPTIONS on a GET,POST virtual host: $r"
r=$(ask -X OPTIONS "$URL/")
[ "$(status "$r")" = 200 ] || fail "OPTIONS on the node: $r"
[ "$(hdr "$r" Allow)" = "GET, POST, PUT, HEAD, DELETE, OPTIONS, TRACE" ] || fail "OPTIONS of the static server: $r"
r=$(ask -X OPTIONS "$URL/cgi/x")
[ "$(hdr "$r" Allow)" = "GET, POST, HEAD, OPTIONS, TRACE" ] || fail "OPTIONS of a CGI URI (0x4f mask): $r"

# TRACE: one joined Accept line, no credential or cookie, an exact Content-Length.
curl -s --max-time 10 -X TRACE -H 'Accept: a' -H 'Accept: b' -H 'Cookie: s=Zq9xCookieValue' -u u:p -D "$T/trace.head" \
  -o "$T/trace.body" "$URL/t" || fail "TRACE request failed"
r=$(tr -d '\r' < "$T/trace.head")
body=$(cat "$T/trace.body")
[ "$(status "$r")" = 200 ] || fail "TRACE: $r"
[ "$(hdr "$r" Content-Type)" = "message/http" ] || fail "TRACE content type: $r"
[ "$(hdr "$r" Content-Length)" = "$(wc -c < "$T/trace.body")" ] || fail "TRACE Content-Length is not the body's length: $r"
[ "$(grep -c '^Accept: a, b' <<< "$body")" = 1 ] || fail "TRACE Accept lines: $body"
grep -qi 'cookie\|Zq9xCookieValue\|authorization\|dTpw' <<< "$body" && fail "TRACE echoed a credential or cookie: $body"
r=$(ask -X TRACE -H 'Content-Length: 3' --data-binary abc "$URL/t")
[ "$(status "$r")" = 413 ] || fail "TRACE with a body: $r"

# Method refusals.
r=$(ask -X DELETE "$URL/app/x")
[ "$(status "$r")" = 405 ] || fail "DELETE to an application server: $r"
[ "$(hdr "$r" Allow)" = "GET, POST, HEAD, OPTIONS, TRACE" ] || fail "Allow of the 405: $r"
r=$(ask -X FOO "$URL/")
[ "$(status "$r")" = 501 ] || fail "unknown method: $r"

# The configured redirect: the URL up to '$', the rest of the path, the query.
r=$(ask "$URL/old/page?x=1")
[ "$(status "$r")" = 301 ] || fail "redirect status: $r"
[ "$(hdr "$r" Location)" = "http://new.example/page?x=1" ] || fail "redirect Location: $r"

# A host no virtual host names, on a port only a virtual host listens on; the virtual host's
# own name with the root's trailing dot is that name (its OPTIONS refusal lists its methods).
while IFS='|' read -r host want; do
  r=$(ask -X OPTIONS -H "Host: $host" "http://127.0.0.1:$VPORT/")
  got="$(status "$r") $(hdr "$r" Allow)"
  [ "$got" = "$want" ] || fail "Host: $host on the virtual host's port: $got, expected $want"
done <<'CASES'
other.test|403 
vh.test|405 GET, POST
vh.test.|405 GET, POST
VH.Test.|405 GET, POST
vh.test.:80|405 GET, POST
vh.test..|403 
CASES

# PUT to a script URI is not a static upload: refused, and nothing is written.
r=$(ask -X PUT --data-binary hello "$URL/cgi/new.txt")
[ "$(status "$r")" = 405 ] || fail "PUT to a CGI URI: $r"
[ -z "$(find "$T/docs" -type f)" ] || fail "a PUT to a script wrote the document tree: $(find "$T/docs" -type f)"
# A GET to the CGI server waits for no process that cannot come.
r=$(ask "$URL/cgi/x")
[ "$(status "$r")" = 503 ] || fail "GET to a CGI server without processes: $r"

node_down_kivs_ok
grep -q "ERR-00045" "$T"/log/error*.log 2>/dev/null ||
  fail "no ERR-00045 in the error log: $(cat "$T"/log/error*.log 2>/dev/null | tail -5)"
grep -q "Zq9xCookieValue\|dTpw" "$T"/log/error*.log "$T"/log/*.log 2>/dev/null && fail "a cookie or credential reached a log"
node_check_clean
echo "PASS: $TEST_NAME"
