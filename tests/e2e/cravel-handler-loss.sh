#!/usr/bin/env bash
# A handler killed while a CGI script of its connection runs: cravel ends that script before it
# reconnects, so no stale output can reach the new connection; once the manager has restarted
# the handler, cravel registers again and serves the next request.
TEST_NAME="cravel loses the handler of a running script"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

cgi_node
# The slow script leaves its pid where the test finds it, then waits far longer than the test.
cat > "$T/docs/cgi-bin/slow.cgi" <<SCRIPT
#!/bin/sh
echo \$\$ > "$T/slow.pid"
exec sleep 120
SCRIPT
cat > "$T/docs/cgi-bin/quick.cgi" <<'SCRIPT'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\nquick\n'
SCRIPT
chmod 755 "$T/docs/cgi-bin/slow.cgi" "$T/docs/cgi-bin/quick.cgi"
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
cravel_pid() { own_pgrep "cravel .*-s cgisvr" | head -1; }
wait_until 20 '[ -n "$(cravel_pid)" ]' || fail "no cravel started"
script_server_ready cgisvr
cravel=$(cravel_pid)
URL="http://127.0.0.1:$PORT/cgi-bin"
[ "$(curl -s -m 20 "$URL/quick.cgi")" = quick ] || fail "the quick script before the loss"

curl -s -m 60 "$URL/slow.cgi" > /dev/null 2>&1 &
wait_until 20 '[ -s "$T/slow.pid" ]' || fail "the slow script did not start"
script=$(cat "$T/slow.pid")
alive "$script" || fail "the slow script is not running"

kill -9 "$(kiv_pids | head -1)"
wait_until 20 '! alive "$script"' || fail "the script of the lost handler still runs: $(ps -o pid,args -p "$script")"
wait_until 60 '[ "$(count_code "CRAVEL-00084")" -ge 1 ]' || fail "cravel did not try to reconnect"
wait_until 60 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "the handler was not restarted"
alive "$cravel" || fail "cravel itself ended"
[ "$(cravel_pid)" = "$cravel" ] || fail "another cravel answers"
# cravel registers with the new handler in the background (no line when it is not at once).
wait_until 60 '[ "$(curl -s -m 10 "$URL/quick.cgi")" = quick ]' || fail "the quick script after the handler came back"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
