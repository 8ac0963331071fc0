#!/usr/bin/env bash
# An operator EXT for php keeps PHP to its URI. Without one, the compiler's default EXT entry for
# php sends every executable .php page of the tree to the PHP group (tefa-fpm-ext); the guide's
# EXT entry (no VhostName) replaces it and refuses every client, so a .php page outside the URI
# area answers 403 and is neither run nor shown, while the URI area's pages still run.
TEST_NAME="an operator EXT for php keeps PHP to its URI"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/fpm_env.bash"

fpm_with_tefa

NODE_SECTIONS="$(fpm_sections)

*ACCESS
nobody      Order = \"allow,deny\"

*EXT
php         Extension = \"php\",
            SvrType = HTML,
            AccessName = \"nobody\""
node_config 1
fpm_ext_pages_up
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
