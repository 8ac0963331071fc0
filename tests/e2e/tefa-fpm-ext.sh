#!/usr/bin/env bash
# A PHP group whose only way to run a page is php-fpm (PhpFpmAddress, no ScriptLoc) runs every
# page it is given there: one under its FastCGI URI, and one outside it that the default EXT
# entry for php sends to the group, which before got 500 "No response from a cgi program".
TEST_NAME="php-fpm-only group serves .php pages outside its URI"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/fpm_env.bash"

fpm_with_tefa

NODE_SECTIONS=$(fpm_sections)
node_config 1
mkdir -p "$T/docs/fpm" "$T/docs/plain"
printf '<?php echo "ran ", basename(__FILE__), "\\n";\n' > "$T/docs/fpm/a.php"
printf '<?php echo "ran ", basename(__FILE__), "\\n";\n' > "$T/docs/plain/b.php"
chmod 755 "$T/docs/fpm/a.php" "$T/docs/plain/b.php"
node_boot
U="http://127.0.0.1:$PORT"
wait_until 20 '[ "$(curl -s "$U/fpm/a.php")" = "ran a.php" ]' || fail "the FastCGI URI's page: $(curl -s "$U/fpm/a.php")"
code=$(curl -s -o "$T/body" -w '%{http_code}' "$U/plain/b.php")
[ "$code" = 200 ] && [ "$(cat "$T/body")" = "ran b.php" ] ||
  fail "a .php page outside the FastCGI URI: $code '$(head -c 300 "$T/body")'"
node_halt
kill "$FPMPID"
node_check_clean
echo "PASS: $TEST_NAME"
