#!/usr/bin/env bash
# include virtual of a PHP page through the handler: vold sends the include as an internal
# request, the handler runs it on tefa (the PHP interpreter through ScriptLoc) and relays the
# reply; the page gets the PHP output without its header, de-chunked, with an exact
# Content-Length. A refused or failing include inserts its own text and the page goes on.
TEST_NAME="SSI include virtual of a PHP page"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

VOLD=$B/vold/vold
TEFA=$B/tefa/tefa
[ -x "$VOLD" ] || fail "vold is not built"
[ -x "$TEFA" ] || fail "tefa is not built"
PHPCGI=$(command -v php-cgi8.2 || command -v php-cgi) || fail "php-cgi is missing"
command -v curl > /dev/null || fail "curl is missing"
ln -sf "$VOLD" "$T/bin/vold"
ln -sf "$TEFA" "$T/bin/tefa"
ln -sf "$PHPCGI" "$T/bin/php-cgi"
NODE_SECTIONS='
*SVRGROUP
ssigrp      SvrType = SSI
phpgrp      SvrType = PHP,
            ScriptLoc = "bin/php-cgi",
            ScriptArgs = "-d cgi.force_redirect=0"

*SERVER
ssisvr      SvgName = ssigrp,
            MinProc = 1,
            MaxProc = 1
phpsvr      SvgName = phpgrp,
            MinProc = 1,
            MaxProc = 1

*EXT
shtml       Extension = "shtml",
            MimeType = "text/html",
            SvrType = SSI,
            SvrName = ssisvr
php         Extension = "php",
            MimeType = "text/html",
            SvrType = PHP,
            SvrName = phpsvr'
node_config 1

D=$T/docs
mkdir -p "$D/s"
printf '<?php echo "php says ", $_GET["n"], str_repeat(".", 5000);' > "$D/s/hello.php"
printf '[<!--#include virtual="hello.php?n=3" -->]<!--#echo var="QUERY_STRING" -->' > "$D/s/page.shtml"
printf '[<!--#include virtual="/s/missing.php" -->]after' > "$D/s/bad.shtml"
chmod 755 "$D/s/hello.php"

node_boot
script_server_ready ssisvr
script_server_ready phpsvr
U="http://127.0.0.1:$PORT"

want="[php says 3$(printf '%5000s' '' | tr ' ' '.')]q=1"
wait_until 20 '[ "$(curl -s -o /dev/null -w "%{http_code}" "$U/s/page.shtml?q=1")" = 200 ]' || fail "page never 200"
out=$(curl -s -D "$T/h" "$U/s/page.shtml?q=1") || fail "GET failed"
[ "$out" = "$want" ] || fail "included PHP output differs: ${out:0:200}"
len=$(tr -d '\r' < "$T/h" | awk -F': ' 'tolower($1)=="content-length" {print $2}')
[ "$len" = "${#want}" ] || fail "Content-Length $len, body ${#want}"

out=$(curl -s "$U/s/bad.shtml")
grep -q 'after$' <<< "$out" || fail "a failed include ended the page: $out"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
