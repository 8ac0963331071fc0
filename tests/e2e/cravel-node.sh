#!/usr/bin/env bash
# A node booted by stenk with a CGI SERVER and two handlers: every cravel registers on both
# handlers' sockets, halst makes it unregister everywhere and end with 0; a killed handler makes
# it reconnect and register again once the handler is back. The compiler accepts SvrCPC 2 and
# stores 1, so a process holds one connection per handler (further connections per handler are
# covered against the fake handler in the unit tests).
TEST_NAME="CGI server on a booted node: registration on every handler, halst, handler loss"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

cravel_link
NODE_SECTIONS='
*SVRGROUP
cgigrp      SvrType = CGI

*SERVER
cgisvr      SvgName = cgigrp,
            SvrCPC = 2,
            MinProc = 1,
            MaxProc = 1'
node_config 2
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 2 ]' || fail "handlers not registered"
cravel_pid() { own_pgrep "cravel .*-s cgisvr" | head -1; }
wait_until 20 '[ -n "$(cravel_pid)" ]' || fail "stenk started no cravel"
pid=$(cravel_pid)
links() { ss -xp | grep -c "pid=$pid,"; }
# The manager channel and one connection per handler.
wait_until 20 '[ "$(links)" -eq 3 ]' || fail "cravel connections: $(ss -xp | grep "pid=$pid,")"
script_server_ready cgisvr 2

# A killed handler: the connection is re-opened and registered once the manager restarts it.
k1=$(kiv_pids | sed -n 2p)
kill -9 "$k1"
wait_until 30 '[ "$(count_code "CRAVEL-00084")" -ge 1 ]' || fail "no reconnect attempt"
wait_until 60 '[ "$(kiv_pids | wc -l)" = 2 ]' || fail "handler 1 not restarted"
wait_until 30 '[ "$(links)" -eq 3 ]' || fail "cravel did not register again: $(ss -xp | grep "pid=$pid,")"
script_server_ready cgisvr 2

node_halt
wait_until 15 '! alive "$pid"' || fail "cravel still running after halst"
node_check_clean
echo "PASS: $TEST_NAME"
