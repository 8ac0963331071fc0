#!/usr/bin/env bash
# PHP pages through a booted node: tefa sends /fpm/ pages to php-fpm over FastCGI (GET with a
# query, a POST form, status and headers set by the script, /info without its suffix and with
# PATH_INFO, a missing page 404) and runs /cgi/ pages through the interpreter named by ScriptLoc
# under the installation directory, whose argument words never come from the query; php-fpm
# stopped gives 503 with CRAVEL-00085 in the log.
TEST_NAME="PHP pages through php-fpm and the interpreter"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/fpm_env.bash"

TEFA=$B/tefa/tefa
[ -x "$TEFA" ] || fail "tefa is not built"
FPM=$(command -v php-fpm8.2 || command -v php-fpm) || fail "php-fpm is missing"
PHPCGI=$(command -v php-cgi8.2 || command -v php-cgi) || fail "php-cgi is missing"
command -v curl > /dev/null || fail "curl is missing"
ln -sf "$TEFA" "$T/bin/tefa"
ln -sf "$PHPCGI" "$T/bin/php-cgi"

fpm_start "$FPM"

NODE_EXTRA="TimeOut = 5,"
NODE_SECTIONS="
*SVRGROUP
phpgrp      SvrType = PHP,
            PhpFpmAddress = \"127.0.0.1:$FPMPORT\",
            ScriptLoc = \"/bin/php-cgi\",
            ScriptArgs = \"-d cgi.force_redirect=0\"

*SERVER
phpsvr      SvgName = phpgrp,
            MinProc = 1,
            MaxProc = 1

*URI
fpmu        URI = \"/fpm/\",
            SvrType = PHP,
            SvrName = phpsvr,
            FCGI = Y

*URI
cgiu        URI = \"/cgi/\",
            SvrType = PHP,
            SvrName = phpsvr"
node_config 1

D=$T/docs
mkdir -p "$D/fpm" "$D/cgi"
cat > "$D/fpm/info.php" <<'PHP'
<?php
echo "get=", json_encode($_GET), "\n";
echo "query=", $_SERVER["QUERY_STRING"] ?? "", "\n";
echo "pathinfo=", $_SERVER["PATH_INFO"] ?? "", "\n";
echo "script=", $_SERVER["SCRIPT_NAME"], "\n";
PHP
cat > "$D/fpm/form.php" <<'PHP'
<?php
echo $_SERVER["REQUEST_METHOD"], " name=", $_POST["name"] ?? "-", " n=", $_POST["n"] ?? "-", "\n";
PHP
cp "$OV_SOURCE_DIR/tests/e2e/stubs/made.php" "$D/fpm/made.php"
cp "$D/fpm/info.php" "$D/cgi/info.php"
cat > "$D/cgi/argv.php" <<'PHP'
<?php
echo "argv=", str_replace("\0", "|", file_get_contents("/proc/self/cmdline")), "\n";
echo "query=", $_SERVER["QUERY_STRING"], "\n";
PHP
chmod 755 "$D"/fpm/*.php "$D"/cgi/*.php

node_boot
script_server_ready phpsvr
U="http://127.0.0.1:$PORT"
wait_until 20 '[ "$(curl -s -o /dev/null -w "%{http_code}" "$U/fpm/info.php")" = 200 ]' || fail "info.php never 200"

# A GET with a query through php-fpm.
out=$(curl -s "$U/fpm/info.php?a=1&b=x+y")
grep -qx 'get={"a":"1","b":"x y"}' <<< "$out" || fail "php-fpm query: $out"
grep -qx 'query=a=1&b=x+y' <<< "$out" || fail "php-fpm QUERY_STRING: $out"

# The page named without .php, and the rest of the path as PATH_INFO.
out=$(curl -s "$U/fpm/info")
grep -qx 'script=/fpm/info' <<< "$out" && grep -qx 'pathinfo=' <<< "$out" || fail "/fpm/info: $out"
out=$(curl -s "$U/fpm/info/extra")
grep -qx 'pathinfo=/extra' <<< "$out" || fail "/fpm/info/extra PATH_INFO: $out"

# A POST form, over HTTP/1.1 and HTTP/1.0.
out=$(curl -s --data 'name=ann+lee&n=7' "$U/fpm/form.php")
[ "$out" = "POST name=ann lee n=7" ] || fail "POST form through php-fpm: $out"
out=$(curl -s -0 --data 'name=bo' "$U/fpm/form.php")
[ "$out" = "POST name=bo n=-" ] || fail "POST form over HTTP/1.0: $out"

# Status and headers set by the script.
code=$(curl -s -D "$T/h" -o "$T/b" -w '%{http_code}' "$U/fpm/made.php")
[ "$code" = 201 ] || fail "script status: $code"
grep -qi '^X-Made-By: script' "$T/h" || fail "script header missing: $(cat "$T/h")"
grep -qi '^Content-Type: text/plain' "$T/h" || fail "script Content-Type: $(cat "$T/h")"
[ "$(cat "$T/b")" = created ] || fail "script body: $(cat "$T/b")"

# A page that does not exist, with or without its suffix.
for p in /fpm/none.php /fpm/none /fpm/none/x; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "$U$p")
  [ "$code" = 404 ] || fail "$p gave $code, not 404"
done

# The interpreter through ScriptLoc under the installation directory.
out=$(curl -s "$U/cgi/info/more?k=v")
grep -qx 'get={"k":"v"}' <<< "$out" && grep -qx 'pathinfo=/more' <<< "$out" || fail "php-cgi page: $out"
out=$(curl -s "$U/cgi/argv.php?a+b")
grep -qx 'query=a+b' <<< "$out" || fail "php-cgi QUERY_STRING: $out"
grep -qx 'argv=php-cgi|-d|cgi.force_redirect=0|' <<< "$out" || fail "interpreter argv (query words must not be there): $out"

# php-fpm gone: 503 and the log line naming its address.
kill "$FPMPID"
wait_until 20 '! ss -ltn "( sport = :$FPMPORT )" | grep -q ":$FPMPORT"' || fail "php-fpm did not stop"
code=$(curl -s -o /dev/null -w '%{http_code}' "$U/fpm/info.php")
[ "$code" = 503 ] || fail "php-fpm stopped gave $code"
wait_until 10 'mox_lines | grep -q "CRAVEL-00085.*127.0.0.1:$FPMPORT"' || fail "no CRAVEL-00085 line"
# The interpreter pages do not depend on php-fpm.
out=$(curl -s "$U/cgi/info.php?z=1")
grep -qx 'query=z=1' <<< "$out" || fail "interpreter after php-fpm stopped: $out"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
