#!/usr/bin/env bash
# A CGI server process with MaxRequests 3 on a booted node: after its third request it
# unregisters and the manager starts a new process, which answers the fourth.
TEST_NAME="cravel restarts after MaxRequests"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

cgi_node ',
            MaxRequests = 3'
cat > "$T/docs/cgi-bin/pid.cgi" <<'SCRIPT'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\n%s\n' "$PPID"
SCRIPT
chmod 755 "$T/docs/cgi-bin/pid.cgi"
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
cravel_pid() { own_pgrep "cravel .*-s cgisvr" | head -1; }
wait_until 20 '[ -n "$(cravel_pid)" ]' || fail "no cravel started"
script_server_ready cgisvr
first=$(cravel_pid)
URL="http://127.0.0.1:$PORT/cgi-bin/pid.cgi"

# The script prints its parent: the cravel that ran it.
get() { curl -s --max-time 10 "$URL"; }
wait_until 20 '[ "$(get)" = "$first" ]' || fail "first request not answered by cravel $first: '$(get)'"
[ "$(get)" = "$first" ] || fail "second request not answered by $first: $(get)"
r3=$(get); [ "$r3" = "$first" ] || fail "third request not answered by $first: $r3"
# Three requests served: that process leaves and the manager starts another.
wait_until 30 '! alive "$first"' || fail "cravel $first still runs after MaxRequests"
wait_until 30 '[ -n "$(cravel_pid)" ] && [ "$(cravel_pid)" != "$first" ]' || fail "no new cravel was started"
second=$(cravel_pid)
wait_until 20 '[ "$(get)" = "$second" ]' || fail "the new cravel $second does not answer: '$(get)'"
node_halt
echo "PASS: $TEST_NAME"
