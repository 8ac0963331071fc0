#!/usr/bin/env bash
# One table of replies (producer x reply rule x protocol): every kind of producer of a reply head
# (static file, 304, range, directory page and its slash redirect, error replies, the response
# cache, gzip, a CGI program and its local redirect, FastCGI, SCGI, php-fpm, SSI, the reverse
# proxy, WebDAV PROPFIND and PUT, OPTIONS) under no rule, header rules that add, replace and
# remove a field, append to one or add one when absent, Expires entries and ETags, each asked with curl over HTTP/1.1 and over HTTP/2
# (prior knowledge in clear text, ALPN over TLS). Both protocols must give the same status, the
# same fields with the same values, the rule's effect and the same body. The rows are in
# tests/e2e/lib/reply_table.py.
TEST_NAME="reply table: producers and reply rules, HTTP/1.1 and HTTP/2"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/h2_node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/fpm_env.bash"
command -v curl > /dev/null || fail "curl is not installed"
curl --version | grep -q '^Features:.* HTTP2' || skip "curl speaks no HTTP/2"
VOLD=$B/vold/vold
TEFA=$B/tefa/tefa
[ -x "$VOLD" ] || fail "vold is not built"
[ -x "$TEFA" ] || fail "tefa is not built"
cravel_link
ln -sf "$VOLD" "$T/bin/vold"
ln -sf "$TEFA" "$T/bin/tefa"

upstream_start
python3 "$OV_SOURCE_DIR/tests/e2e/stubs/scgi_server.py" "$T/scgi.port" "$T/scgi.record" &
SCGIPID=$!
wait_until 20 '[ -s "$T/scgi.port" ]' || fail "the SCGI server did not start"
# php-fpm's rows run where the machine has it, and are reported as skipped elsewhere.
PHP="php-fpm is not installed"
PHP_SECTIONS=
if FPM=$(command -v php-fpm8.2 || command -v php-fpm); then
  fpm_start "$FPM"
  PHP=yes
  PHP_SECTIONS=$(fpm_sections)
fi

D=$T/docs
mkdir -p "$D/d/many" "$D/f/exp" "$D/f/list" "$D/f/deny" "$D/f/getonly" "$D/c" "$D/d" "$D/w" "$D/s" \
  "$D/cgi-bin/exp" "$D/fcgi" "$D/fpm"
python3 -c 'import sys; sys.stdout.write("".join("line %d of the text\n" % i for i in range(40)))' > "$D/f/plain.txt"
cp "$D/f/plain.txt" "$D/f/exp/plain.txt"
cp "$D/f/plain.txt" "$D/f/deny/x.txt"
cp "$D/f/plain.txt" "$D/f/getonly/x.txt"
cp "$D/f/plain.txt" "$D/d/plain.txt"
# A listing of several batches (each some 1 MB of document).
( cd "$D/d/many" && seq -f 'member-%05g.txt' 1 5000 | xargs touch -d '2020-02-02 12:00:00' )
head -c 3000 /dev/zero > "$D/f/list/big.bin"
: > "$D/f/list/small.txt"
python3 -c 'import sys; sys.stdout.write("".join("line %d of the page\n" % i for i in range(3000)))' > "$D/f/page.html"
head -c 3000 /dev/urandom | base64 > "$D/c/cached.html"
# Files settled long ago: the response cache takes them, and their validators stay put.
touch -d '2020-02-02 12:00:00' "$D"/f/plain.txt "$D"/f/exp/plain.txt "$D"/f/list/* "$D"/f/page.html "$D"/c/cached.html \
  "$D"/d/plain.txt "$D"/f/list "$D"/d "$D"/d/many
cgi st.cgi <<'EOF'
#!/bin/sh
printf 'Status: 202 Taken\r\nContent-Type: text/plain\r\nX-Cgi: one\r\nX-Cgi: two\r\n\r\nfrom st.cgi\n'
EOF
cgi other.cgi <<'EOF'
#!/bin/sh
printf 'Content-Type: text/plain\r\nX-Other: 1\r\n\r\nfrom other\n'
EOF
cgi local.cgi <<'EOF'
#!/bin/sh
printf 'Location: /cgi-bin/other.cgi\r\n\r\n'
EOF
cgi exp/c.cgi <<'EOF'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\nexpires\n'
EOF
cp "$OV_SOURCE_DIR/tests/e2e/stubs/fcgi_app.py" "$D/fcgi/rec.fcgi"
chmod 755 "$D/fcgi/rec.fcgi"
cp "$OV_SOURCE_DIR/tests/e2e/stubs/made.php" "$D/fpm/made.php"
chmod 755 "$D/fpm/made.php"
printf 'included\n' > "$D/s/inc.txt"
printf '<!--#set var="who" value="table" -->Hi <!--#echo var="who" -->: <!--#include file="inc.txt" -->end\n' > "$D/s/page.shtml"

# The rules: X-Rule picks one per request (add, set, unset, append, absent); the Expires entries cover /f/exp and
# /cgi-bin/exp; /f/ stays out of the response cache, /c/ is cached.
H2_VHOST_OPTIONS="ALL,INDEX"
H2_VHOST_EXTRA=', Headers = "radd,rset,runset,rappend,rabsent", Method = "PUT,DELETE,MKCOL,COPY,MOVE,PROPFIND"'
# The node's list too: a directory's slash redirect is answered outside the virtual host.
H2_NODE_EXTRA='Headers = "radd,rset,runset,rappend,rabsent", Options = "INDEX", Method = "PUT,DELETE,MKCOL,COPY,MOVE,PROPFIND", UseEtag = Y,
            Expires = "fexp,cexp", Logging = "acc",
            CacheEntry = 64, MaxCacheMemorySize = 4, CacheMaxFileSize = 1000000,'
KIV_THREAD_EXTRA=', HtmlsCompression = "text/html", HtmlsCompressionMinSize = 200'
H2_SECTIONS="*LOGGING
acc         FileName = \"$T/log/access.log\",
            Format = \"%>s %U %c\"

*HEADERS
radd        Action = \"AddResponse\", FieldName = \"X-Table\", FieldValue = \"added\", FieldRegExp = \"X-Rule ^add\$\"
rset        Action = \"SetResponse\", FieldName = \"Content-Type\", FieldValue = \"text/x-set\", FieldRegExp = \"X-Rule ^set\$\"
runset      Action = \"UnsetResponse\", FieldName = \"Content-Type\", FieldRegExp = \"X-Rule ^unset\$\"
rappend     Action = \"AppendResponse\", FieldName = \"Content-Type\", FieldValue = \";x-appended\", FieldRegExp = \"X-Rule ^append\$\"
rabsent     Action = \"AddIfAbsentResponse\", FieldName = \"X-Table\", FieldValue = \"if-absent\", FieldRegExp = \"X-Rule ^absent\$\"

*EXPIRES
fexp        Url = \"/f/exp\", ExpiresTime = \"A3600\"
cexp        Url = \"/cgi-bin/exp\", ExpiresTime = \"A3600\"

*ACCESS
nobody      Order = \"deny,allow\", Deny = \"all\"
getonly     Order = \"allow,deny\", Allow = \"all\", Method = \"GET\"

*DIRECTORY
deny        Directory = \"$D/f/deny\", AccessName = \"nobody\"
*DIRECTORY
getonlyd    Directory = \"$D/f/getonly\", AccessName = \"getonly\"

*URI
nocache     URI = \"/f/\", SvrType = \"HTML\", Options = \"-Cache\"

*SVRGROUP
cgigrp      SvrType = CGI
*SVRGROUP
ssigrp      SvrType = SSI

*SERVER
cgisvr      SvgName = cgigrp, MinProc = 1, MaxProc = 1
*SERVER
ssisvr      SvgName = ssigrp, MinProc = 1, MaxProc = 1

*URI
cgiu        URI = \"/cgi-bin/\", SvrType = CGI, SvrName = cgisvr
*URI
fcgiu       URI = \"/fcgi/\", SvrType = CGI, SvrName = cgisvr, FCGI = Y
*URI
scgiu       URI = \"/scgi/\", SvrType = CGI, SvrName = cgisvr, SCGI = Y,
            SCGIServer = \"127.0.0.1:$(cat "$T/scgi.port")\"

*EXT
shtml       Extension = \"shtml\", MimeType = \"text/html\", SvrType = SSI, SvrName = ssisvr

*REVERSE_PROXY
up          PathPrefix = \"/p\", ServerPathPrefix = \"/svc\", ServerAddress = \"127.0.0.1:$UP\"

$PHP_SECTIONS"
h2_node_up
script_server_ready cgisvr
script_server_ready ssisvr
[ "$PHP" = yes ] && script_server_ready phpsvr

timeout 120 python3 "$OV_SOURCE_DIR/tests/e2e/lib/reply_table.py" "$PORT" "$TLSPORT" "$T" "$T/log/access.log" "$PHP" \
  > "$T/table.out" 2>&1 || fail "the reply table: $(head -c 6000 "$T/table.out")"
cat "$T/table.out"
node_halt
kill "$UPID" "$SCGIPID" ${FPMPID:+"$FPMPID"}
wait_until 10 '! alive "$UPID" && ! alive "$SCGIPID" && ! alive "${FPMPID:-0}"' || fail "a back end outlived the test"
node_check_clean
echo "PASS: $TEST_NAME"
