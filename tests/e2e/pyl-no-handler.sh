#!/usr/bin/env bash
# Without a ready handler the listener does not keep clients: a connection that arrives on ports
# an administrator re-opened gives PYL-00043, every client port closes and the manager is told
# (its copy reaches the handlers); a handler registering re-opens the ports; when the last
# handler's link closes the ports close again with PYL-00045.
TEST_NAME="client ports close without a handler"
MOX_ENV=$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash
source "$OV_SOURCE_DIR/tests/e2e/lib/pyl_env.bash"

NODEP=$(free_port); GWP=$(free_port)
compile_node "            Kiv = 2,
            TcpGW = \"gw1\",
            Listen = \"127.0.0.1:$NODEP\"" "*TCPGW
gw1         Listen = \"127.0.0.1:$GWP\",
            ServerAddress = \"127.0.0.1:1\""
start_mox
start_pyl
# A handler known to the manager only: it sees what the manager relays.
spawn "$STUBS/stub_kivfd" -N
wait_until 10 'grep -q " manager-only$" "$STUB_LOG"' || fail "manager-only handler did not register"
is_listening "$NODEP" && fail "client port open with no handler registered"

out=$("$STUBS/stub_admcmd" -m 143 -a 0 -c -1 -f 1 -W 5000)
echo "$out" | grep -q "^answer msgtype=1143 " || fail "re-open not answered with 1143: $out"
wait_until 5 'is_listening $NODEP && is_listening $GWP' || fail "re-open did not open the ports"

got=$(connect_many 1 "$NODEP" 0)
[ "$got" = none ] || fail "a client was served with no handler: $got"
wait_until 5 '[ $(count_node PYL-00043) -ge 1 ]' || fail "no PYL-00043 for a client without a handler"
wait_until 5 '! is_listening $NODEP && ! is_listening $GWP' || fail "ports still open after PYL-00043"
[ "$(peek node 0)" = 25 ] || fail "node status $(peek node 0) after the block, expected 25"
wait_until 5 'grep -q "clilisten flags=0 cd=-1" "$STUB_LOG"' || fail "the listener's block did not reach the manager"

spawn_kiv
wait_until 5 'is_listening $NODEP && is_listening $GWP' || fail "a registering handler did not re-open the ports"
[ "$(peek node 0)" = 1 ] || fail "node status $(peek node 0) after re-opening, expected 1"
connect_many 1 "$NODEP" 0 | grep -q "^kiv=" || fail "no hand-off after the handler registered"

# The last ready handler goes: ports close, the manager is told again.
before=$(grep -c "clilisten flags=0 cd=-1" "$STUB_LOG")
kp=$(grep " registered$" "$STUB_LOG" | head -1 | awk '{print $3}')
kill -TERM "$kp"
wait_until 5 '[ $(count_node PYL-00045) -ge 1 ]' || fail "no PYL-00045 when the last handler went"
wait_until 5 '! is_listening $NODEP' || fail "client port open after the last handler went"
wait_until 5 '[ $(grep -c "clilisten flags=0 cd=-1" "$STUB_LOG") -gt $before ]' || fail "manager not told of the block"
echo "PASS: $TEST_NAME"
