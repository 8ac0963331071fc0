#!/usr/bin/env bash
# Which rule runs a .php file: with a PHP server and no EXT of its own for php, the compiler's
# default EXT entry sends every executable .php file of the document tree to PHP, inside the PHP
# URI area or not. An operator EXT for php (no VhostName) replaces that entry: here one that
# refuses every client, so a .php file outside the URI area is answered 403 (never its source),
# while the URI area's pages still run.
TEST_NAME="the EXT rule that sends .php files to PHP"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/fpm_env.bash"

TEFA=$B/tefa/tefa
[ -x "$TEFA" ] || fail "tefa is not built"
FPM=$(command -v php-fpm8.2 || command -v php-fpm) || fail "php-fpm is missing"
command -v curl > /dev/null || fail "curl is missing"
ln -sf "$TEFA" "$T/bin/tefa"

fpm_start "$FPM"
PHP_SECTIONS="
*SVRGROUP
phpgrp      SvrType = PHP,
            PhpFpmAddress = \"127.0.0.1:$FPMPORT\"

*SERVER
phpsvr      SvgName = phpgrp,
            MinProc = 1,
            MaxProc = 1

*URI
fpmu        URI = \"/fpm/\",
            SvrType = PHP,
            SvrName = phpsvr,
            FCGI = Y"

D=$T/docs
mkdir -p "$D/fpm" "$D/other"
printf '<?php echo "ran ", 6 * 7, "\\n";\n' > "$D/fpm/page.php"
cp "$D/fpm/page.php" "$D/other/page.php"
chmod 755 "$D/fpm/page.php" "$D/other/page.php"

# boot_with SECTIONS: a node with the PHP sections and SECTIONS, its PHP server ready.
boot_with() {
  NODE_SECTIONS="$PHP_SECTIONS
$1"
  node_config 1
  node_boot
  script_server_ready phpsvr
  U="http://127.0.0.1:$PORT"
  wait_until 20 '[ "$(curl -s -o /dev/null -w "%{http_code}" "$U/fpm/page.php")" = 200 ]' || fail "page.php never 200"
}
# expect PATH CODE BODY: the status, and the body when BODY is not "-".
expect() {
  local code
  code=$(curl -s -o "$T/body" -w '%{http_code}' --max-time 20 "$U$1") || fail "GET $1 failed"
  [ "$code" = "$2" ] || fail "GET $1 gave $code, not $2: $(head -c 200 "$T/body")"
  [ "$3" = - ] || [ "$(cat "$T/body")" = "$3" ] || fail "GET $1 body: $(head -c 200 "$T/body")"
  grep -q '<?php' "$T/body" && fail "GET $1 sent the script's source"
  return 0
}

# The compiler's default EXT entry: both files run.
boot_with ""
expect /fpm/page.php 200 "ran 42"
expect /other/page.php 200 "ran 42"
node_halt

# The operator's EXT for php replaces it: outside the URI area nothing runs or is shown.
boot_with "*ACCESS
nobody      Order = \"allow,deny\"

*EXT
php         Extension = \"php\",
            SvrType = HTML,
            AccessName = \"nobody\""
expect /fpm/page.php 200 "ran 42"
expect /other/page.php 403 -
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
