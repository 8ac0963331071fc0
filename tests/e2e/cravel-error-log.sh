#!/usr/bin/env bash
# Error replies of the script servers on a node that keeps an error log: a CGI program that does
# not exist gives 404 and a PHP page that is not executable 403, each with its line in the error
# log, and neither server process dies or is restarted by the manager (the record handed to the
# manager's channel is the channel's, never freed a second time by the server).
TEST_NAME="script-server error replies with an error log"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

TEFA=$B/tefa/tefa
[ -x "$TEFA" ] || fail "tefa is not built"
PHPCGI=$(command -v php-cgi8.2 || command -v php-cgi) || fail "php-cgi is missing"
ln -sf "$TEFA" "$T/bin/tefa"
ln -sf "$PHPCGI" "$T/bin/php-cgi"

NODE_EXTRA='ErrorLog = "errlog",'
CGI_SECTIONS="
*LOGGING
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\"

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
cgi_node
cgi ok.cgi <<'EOF2'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\nok\n'
EOF2
mkdir -p "$T/docs/php"
printf '<?php echo "ran\\n";\n' > "$T/docs/php/page.php"
printf '<?php echo "ran\\n";\n' > "$T/docs/php/closed.php"
chmod 755 "$T/docs/php/page.php"
chmod 644 "$T/docs/php/closed.php"

node_boot
U="http://127.0.0.1:$PORT"
wait_until 20 '[ "$(curl -s -o /dev/null -w "%{http_code}" "$U/cgi-bin/ok.cgi")" = 200 ]' || fail "ok.cgi never 200"
wait_until 20 '[ "$(curl -s -o /dev/null -w "%{http_code}" "$U/php/page.php")" = 200 ]' || fail "page.php never 200"
cgipid=$(own_pgrep "cravel .*-s cgisvr")
phppid=$(own_pgrep "tefa .*-s phpsvr")
[ -n "$cgipid" ] && [ -n "$phppid" ] || fail "server processes not found (cravel '$cgipid', tefa '$phppid')"

# Each error reply twice: a server that survived the first must survive the second too.
for round in 1 2; do
  for row in "/cgi-bin/missing.cgi 404" "/php/closed.php 403" "/php/missing.php 404"; do
    # shellcheck disable=SC2086 # a row of words, split on purpose
    set -- $row
    code=$(curl -s -o /dev/null -w '%{http_code}' "$U$1")
    [ "$code" = "$2" ] || fail "round $round: $1 gave '$code', not $2"
  done
done

[ "$(curl -s "$U/cgi-bin/ok.cgi")" = ok ] || fail "CGI server does not serve after the error replies"
[ "$(curl -s "$U/php/page.php")" = ran ] || fail "PHP server does not serve after the error replies"
[ "$(own_pgrep "cravel .*-s cgisvr")" = "$cgipid" ] || fail "cravel was replaced after an error reply"
[ "$(own_pgrep "tefa .*-s phpsvr")" = "$phppid" ] || fail "tefa was replaced after an error reply"
[ "$(count_code MOX-00125)" = 0 ] || fail "the manager restarted a process: $(mox_lines | grep MOX-00125)"

node_halt
# The manager buffers error-log records; they are on disk once it has stopped.
for code in ERR-00016 ERR-00018; do
  grep -q "$code" "$T"/log/error*.log 2> /dev/null ||
    fail "no $code line in the error log: $(cat "$T"/log/error*.log 2> /dev/null | tail -5)"
done
node_check_clean
echo "PASS: $TEST_NAME"
