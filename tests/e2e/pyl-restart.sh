#!/usr/bin/env bash
# A listener that dies is started again by the manager: the new one says so (154), the manager
# tells the handlers, which had seen their link close, the handlers register again and clients
# are handed off as before.
TEST_NAME="listener restarted by the manager"
MOX_ENV=$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash
source "$OV_SOURCE_DIR/tests/e2e/lib/pyl_env.bash"

simple_node 2
spawn_kiv
spawn_kiv
connect_many 4 "$NODEP" 0 | grep -c "^kiv=" | grep -qx 4 || fail "no hand-off before the restart"

old=$(pyl_pid)
kill -9 "$old"
[ "$old" = "$PYLPID" ] && { wait "$PYLPID"; PYLPID=; } 2>/dev/null
wait_until 10 '[ $(grep -c " pyl-closed$" "$STUB_LOG") -ge 2 ]' || fail "handlers did not see the listener's link close"
wait_until 20 'p=$(pyl_pid); [ -n "$p" ] && [ "$p" != "$old" ]' || fail "the manager did not start the listener again"
wait_until 10 '[ $(grep -c " notify154$" "$STUB_LOG") -ge 2 ]' || fail "154 did not reach both handlers"
wait_until 10 '[ $(grep -c " registered$" "$STUB_LOG") -ge 4 ]' || fail "handlers did not register with the new listener"
wait_until 5 'is_listening $NODEP' || fail "client port not open after the restart"
got=$(connect_many 10 "$NODEP" 0)
[ "$(echo "$got" | grep -c '^kiv=')" = 10 ] || fail "clients not served after the restart: $got"
echo "$got" | grep -q '^kiv=0' && echo "$got" | grep -q '^kiv=1' || fail "not both handlers used after the restart: $got"
echo "PASS: $TEST_NAME"
