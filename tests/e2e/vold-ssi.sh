#!/usr/bin/env bash
# SSI pages through a booted node: curl asks the handler, the handler hands the page to vold,
# vold expands echo, set, if/elif/else, include file, fsize, flastmod, exec cmd and exec cgi (its
# program run by the CGI server of its area) into one reply with an exact Content-Length; HEAD
# carries the GET page's length without the body; PUT gets 405 with Allow; a directory without
# '/' gets 301 keeping the query; a self-including page stops at the include depth; an include
# file cannot climb out of the document tree.
TEST_NAME="SSI pages through a booted node"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

VOLD=$B/vold/vold
[ -x "$VOLD" ] || fail "vold is not built"
command -v curl > /dev/null || fail "curl is missing"
ln -sf "$VOLD" "$T/bin/vold"
# An exec cgi runs its program through the CGI server, as the client's own request for it would.
[ -x "$B/cravel/cravel" ] || fail "cravel is not built"
ln -sf "$B/cravel/cravel" "$T/bin/cravel"
NODE_EXTRA='SSIMaxDepth = 4,'
NODE_SECTIONS='
*SVRGROUP
ssigrp      SvrType = SSI

*SERVER
ssisvr      SvgName = ssigrp,
            MinProc = 1,
            MaxProc = 1

*EXT
shtml       Extension = "shtml",
            MimeType = "text/html",
            SvrType = SSI,
            SvrName = ssisvr

*URI
ssidir      URI = "/s/dir",
            SvrType = SSI,
            SvrName = ssisvr

*SVRGROUP
cgigrp      SvrType = CGI

*SERVER
cgisvr      SvgName = cgigrp,
            MinProc = 1,
            MaxProc = 1

*URI
cgibin      URI = "/s/bin/",
            SvrType = CGI,
            SvrName = cgisvr'
node_config 1

D=$T/docs
mkdir -p "$D/s/dir" "$D/s/bin"
printf 'included text\n' > "$D/s/inc.txt"
touch -d '2001-09-09 12:00:00' "$D/s/inc.txt"
printf 'secret\n' > "$T/outside.txt"
cat > "$D/s/bin/run.cgi" <<'EOF'
#!/bin/sh
printf 'Content-Type: text/plain\r\nStatus: 404\r\n\r\ncgi saw %s' "$QUERY_STRING"
EOF
chmod 755 "$D/s/bin/run.cgi"
cat > "$D/s/page.shtml" <<'EOF'
<!--#set var="who" value="world" -->Hello <!--#echo var="who" -->!
<!--#if expr="$QUERY_STRING = /^mode[.]a/" -->A<!--#elif expr="$QUERY_STRING" -->other<!--#else -->none<!--#endif -->
<!--#include file="inc.txt" --><!--#config sizefmt="bytes" --><!--#fsize file="inc.txt" -->
<!--#config timefmt="%Y" --><!--#flastmod file="inc.txt" -->
<!--#exec cmd="echo from a command" --><!--#exec cgi="bin/run.cgi" -->
<!--#nosuch directive -->end
EOF
# An include of a program: a HEAD page has the GET page's length only when the program is asked
# for the body a GET gets.
printf '#!/bin/sh\nprintf "Content-Type: text/plain\\r\\n\\r\\nprogram body for %%s" "$REQUEST_METHOD"\n' > "$D/s/bin/ok.cgi"
chmod 755 "$D/s/bin/ok.cgi"
printf '[<!--#include virtual="/s/bin/ok.cgi" -->]' > "$D/s/prog.shtml"
printf '(<!--#include file="self.shtml" -->)' > "$D/s/self.shtml"
printf '[<!--#include file="../../outside.txt" -->]' > "$D/s/escape.shtml"

node_boot
script_server_ready ssisvr
script_server_ready cgisvr
U="http://127.0.0.1:$PORT"
E='[Error while processing SSI directive]'

want="Hello world!
A
included text
14
2001
from a command
cgi saw mode.a
<!--#nosuch directive -->end"
wait_until 20 '[ "$(curl -s -o /dev/null -w "%{http_code}" "$U/s/page.shtml?mode.a")" = 200 ]' ||
  fail "the SSI page never answered 200"
out=$(curl -s -D "$T/h1" "$U/s/page.shtml?mode.a") || fail "GET page.shtml failed"
[ "$out" = "$want" ] || fail "expanded page differs: [$out]"
len=$(tr -d '\r' < "$T/h1" | awk -F': ' 'tolower($1)=="content-length" {print $2}')
[ "$len" = "$(curl -s "$U/s/page.shtml?mode.a" | wc -c)" ] || fail "Content-Length $len is not the body's length"
grep -qi '^content-type: text/html' "$T/h1" || fail "page type is not text/html: $(cat "$T/h1")"
grep -qi 'chunked' "$T/h1" && fail "a whole page is sent chunked"

out=$(curl -s "$U/s/page.shtml?zzz")
grep -qx other <<< "$out" || fail "elif not taken for another query: $out"

head=$(curl -s -I "$U/s/page.shtml?mode.a")
hlen=$(tr -d '\r' <<< "$head" | awk -F': ' 'tolower($1)=="content-length" {print $2}')
[ "$hlen" = "$len" ] || fail "HEAD Content-Length $hlen, GET $len"

out=$(curl -s -D "$T/hp" "$U/s/prog.shtml")
[ "$out" = "[program body for GET]" ] || fail "include virtual of a program: [$out]"
plen=$(tr -d '\r' < "$T/hp" | awk -F': ' 'tolower($1)=="content-length" {print $2}')
hlen=$(curl -s -I "$U/s/prog.shtml" | tr -d '\r' | awk -F': ' 'tolower($1)=="content-length" {print $2}')
[ "$hlen" = "$plen" ] || fail "HEAD of a page including a program: Content-Length $hlen, GET $plen"

curl -s --http1.0 -D "$T/h10" -o "$T/b10" "$U/s/page.shtml?mode.a" || fail "HTTP/1.0 GET failed"
[ "$(tr -d '\r' < "$T/h10" | awk -F': ' 'tolower($1)=="content-length" {print $2}')" = "$(wc -c < "$T/b10")" ] ||
  fail "HTTP/1.0 Content-Length is not exact"

code=$(curl -s -o /dev/null -D "$T/h405" -w '%{http_code}' -X PUT --data x "$U/s/page.shtml")
[ "$code" = 405 ] || fail "PUT gave $code, not 405"
grep -qi '^allow: .*GET' "$T/h405" || fail "405 without Allow: $(cat "$T/h405")"
grep -i '^allow:' "$T/h405" | grep -q PUT && fail "Allow lists PUT"

code=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "$U/s/dir?k=v")
[ "$code" = "301 http://127.0.0.1:$PORT/s/dir/?k=v" ] || fail "directory redirect: $code"

out=$(curl -s "$U/s/self.shtml")
# The page is depth 0; three nested copies fit a stack of 4, the fourth include fails.
[ "$out" = "(((($E))))" ] || fail "self include did not stop at depth 4: $out"
wait_until 10 'grep -q "VOLD-00063" "$T"/log/* 2>/dev/null' || fail "no VOLD-00063 line for the include loop"

out=$(curl -s "$U/s/escape.shtml")
[ "$out" = "[$E]" ] || fail "include file climbed out of the tree: $out"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
