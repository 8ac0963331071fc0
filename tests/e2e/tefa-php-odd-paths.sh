#!/usr/bin/env bash
# Paths around a PHP URI answer as the same paths do elsewhere: a directory without an index page
# under the PHP URI is 403, as a static directory without one is. A .php file outside the PHP URI
# is a page of the compiler's default EXT entry for php, which sends it to the PHP server: run when
# executable, refused with 403 when not, 404 when missing.
TEST_NAME="PHP URI directory and .php outside it"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

TEFA=$B/tefa/tefa
[ -x "$TEFA" ] || fail "tefa is not built"
PHPCGI=$(command -v php-cgi8.2 || command -v php-cgi) || skip "php-cgi is not installed"
ln -sf "$TEFA" "$T/bin/tefa"
ln -sf "$PHPCGI" "$T/bin/php-cgi"

NODE_SECTIONS="
*SVRGROUP
phpgrp      SvrType = PHP,
            ScriptLoc = \"/bin/php-cgi\",
            ScriptArgs = \"-d cgi.force_redirect=0\"

*SERVER
phpsvr      SvgName = phpgrp,
            MinProc = 1,
            MaxProc = 1

*URI
phpu        URI = \"/php/\",
            SvrType = PHP,
            SvrName = phpsvr"
node_config 1
D=$T/docs
mkdir -p "$D/php/empty" "$D/static/empty" "$D/plain"
printf '<?php echo "ran\\n";\n' > "$D/php/page.php"
printf '<?php echo "ran\\n";\n' > "$D/plain/page.php"
printf '<?php echo "ran\\n";\n' > "$D/plain/closed.php"
chmod 755 "$D/php/page.php" "$D/plain/page.php"
chmod 644 "$D/plain/closed.php"
node_boot
U="http://127.0.0.1:$PORT"
wait_until 20 '[ "$(curl -s -o /dev/null -w "%{http_code}" "$U/php/page.php")" = 200 ]' || fail "page.php never 200"

code() { curl -s -o "$T/body" -w '%{http_code}' "$U$1"; }
[ "$(code /static/empty/)" = 403 ] || fail "a static directory without an index: $(code /static/empty/), not 403"
got=$(code /php/empty/)
[ "$got" = 403 ] || fail "a directory without an index under the PHP URI gave $got, not 403 (as a static one)"
got=$(code /plain/page.php)
[ "$got" = 200 ] || fail "a .php page outside the PHP URI gave $got: $(head -c 300 "$T/body")"
[ "$(cat "$T/body")" = ran ] || fail "a .php page outside the PHP URI did not run: $(head -c 300 "$T/body")"
[ "$(code /plain/closed.php)" = 403 ] || fail "a .php page outside the PHP URI that is not executable is not 403"
[ "$(code /plain/missing.php)" = 404 ] || fail "a missing .php outside the PHP URI is not 404"
[ "$(curl -s "$U/php/page.php")" = ran ] || fail "the PHP URI no longer runs its pages"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
