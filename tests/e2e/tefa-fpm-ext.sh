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
fpm_ext_pages_up
code=$(curl -s -o "$T/body" -w '%{http_code}' "$U/plain/b.php")
[ "$code" = 200 ] && [ "$(cat "$T/body")" = "ran b.php" ] ||
  fail "a .php page outside the FastCGI URI: $code '$(head -c 300 "$T/body")'"
node_halt
kill "$FPMPID"
node_check_clean
echo "PASS: $TEST_NAME"
