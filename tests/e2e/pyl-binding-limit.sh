#!/usr/bin/env bash
# A client port held for good: the listener tries it once when opening and ten more times 10 s
# apart (PYL-00051 nine times), then gives up with PYL-00052 and leaves the point closed, while
# its other port serves throughout. (About 100 seconds.)
TEST_NAME="listener gives up a port after ten retries"
MOX_ENV=$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash
source "$OV_SOURCE_DIR/tests/e2e/lib/pyl_env.bash"

HELD=$(free_port)
hold_port "$HELD"
simple_node 1 "" ", 127.0.0.1:$HELD"
spawn_kiv
wait_until 5 '[ $(count_node PYL-00058) -ge 1 ]' || fail "point not reported BINDING"
start=$(date +%s)
wait_until 130 '[ $(count_node PYL-00052) -ge 1 ]' || fail "no PYL-00052 after ten retries"
took=$(( $(date +%s) - start ))
[ "$took" -ge 95 ] || fail "gave up after $took s, before ten retries 10 s apart"
[ "$(count_node PYL-00050)" = 10 ] || fail "$(count_node PYL-00050) retries, expected 10"
[ "$(count_node PYL-00051)" = 9 ] || fail "$(count_node PYL-00051) still-BINDING reports, expected 9"
release_port
sleep 11
[ "$(count_node PYL-00050)" = 10 ] || fail "retried after giving up"
P=$(pyl_pid)
listening_ports "$P" | grep -qx "$HELD" && fail "listening on a port given up"
connect_many 1 "$NODEP" 0 | grep -q "^kiv=0" || fail "the other port stopped serving"
echo "PASS: $TEST_NAME"
