#!/usr/bin/env bash
# The access log's %D is the request's time in milliseconds and %T in whole seconds: a CGI page
# that takes 1.2 s logs a %D between 1200 and a loaded machine's 10000 and a %T of 1 or 2.
TEST_NAME="access log %D in milliseconds"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

NODE_EXTRA='Logging = "access",'
CGI_SECTIONS="
*LOGGING
access      FileName = \"$T/log/access.log\",
            Format = \"%U %D %T\""
cgi_node
cgi slow.cgi <<'EOF2'
#!/bin/sh
sleep 1.2
printf 'Content-Type: text/plain\r\n\r\nslow\n'
EOF2
node_boot
# A request before the CGI server has registered is answered 503 and logs no duration.
script_server_ready cgisvr
U="http://127.0.0.1:$PORT"
[ "$(curl -s --max-time 20 "$U/cgi-bin/slow.cgi")" = slow ] || fail "the slow page did not answer"
wait_until 10 'grep -q "^/cgi-bin/slow.cgi " "$T/log/access.log" 2> /dev/null' ||
  fail "no access-log line for the slow page: $(cat "$T/log/access.log" 2> /dev/null)"
read -r _ ms secs <<< "$(grep '^/cgi-bin/slow.cgi ' "$T/log/access.log" | tail -1)"
[ "$ms" -ge 1200 ] && [ "$ms" -le 10000 ] || fail "%D of a 1.2 s request is '$ms', not milliseconds"
[ "$secs" -ge 1 ] && [ "$secs" -le 10 ] || fail "%T of a 1.2 s request is '$secs', not seconds"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
