#!/usr/bin/env bash
# An operator EXT for php keeps PHP to its URI. Without one, the compiler's default EXT entry for
# php sends every executable .php page of the tree to the PHP group (tefa-fpm-ext); the guide's
# EXT entry (no VhostName) replaces it and refuses every client, so a .php page outside the URI
# area answers 403 and is neither run nor shown, while the URI area's pages still run.
TEST_NAME="an operator EXT for php keeps PHP to its URI"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/fpm_env.bash"

TEFA=$B/tefa/tefa
[ -x "$TEFA" ] || fail "tefa is not built"
FPM=$(command -v php-fpm8.2 || command -v php-fpm) || skip "php-fpm is not installed"
command -v curl > /dev/null || fail "curl is missing"
ln -sf "$TEFA" "$T/bin/tefa"

fpm_start "$FPM"
# php-fpm clears its children's environment, so the fixture's mark does not find them: the
# master is ended here, on failure too.
fail_context() { kill "$FPMPID" 2> /dev/null; }

NODE_SECTIONS="$(fpm_sections)

*ACCESS
nobody      Order = \"allow,deny\"

*EXT
php         Extension = \"php\",
            SvrType = HTML,
            AccessName = \"nobody\""
node_config 1
mkdir -p "$T/docs/fpm" "$T/docs/plain"
printf '<?php echo "ran ", basename(__FILE__), "\\n";\n' > "$T/docs/fpm/a.php"
printf '<?php echo "ran ", basename(__FILE__), "\\n";\n' > "$T/docs/plain/b.php"
chmod 755 "$T/docs/fpm/a.php" "$T/docs/plain/b.php"
node_boot
U="http://127.0.0.1:$PORT"
wait_until 20 '[ "$(curl -s "$U/fpm/a.php")" = "ran a.php" ]' || fail "the FastCGI URI's page: $(curl -s "$U/fpm/a.php")"
for page in /plain/b.php /plain/b.php/x /fpm/../plain/b.php; do
  code=$(curl -s --path-as-is -o "$T/body" -w '%{http_code}' "$U$page")
  [ "$code" = 403 ] || [ "$code" = 404 ] || fail "$page outside the FastCGI URI: $code '$(head -c 300 "$T/body")'"
  grep -q 'ran b.php\|<?php' "$T/body" && fail "$page outside the FastCGI URI was run or shown: $(head -c 300 "$T/body")"
done
code=$(curl -s -o /dev/null -w '%{http_code}' "$U/plain/b.php")
[ "$code" = 403 ] || fail "a .php page outside the FastCGI URI: $code, not 403"
node_halt
kill "$FPMPID"
node_check_clean
echo "PASS: $TEST_NAME"
