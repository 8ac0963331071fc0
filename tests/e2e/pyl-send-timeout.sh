#!/usr/bin/env bash
# A handler that stops taking descriptors: each send that cannot go out within the send
# time-out counts as failed (PYL-00039, not a frozen listener), the tenth in a row closes its link
# (PYL-00041); it was the only handler, so the client ports close (PYL-00045).
TEST_NAME="listener drops a handler that takes no descriptors"
MOX_ENV=$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash
source "$OV_SOURCE_DIR/tests/e2e/lib/pyl_env.bash"

simple_node 1 "            PylKivSendSocketBufferSize = 2048,"
spawn_kiv -H
connect_hold 60 "$NODEP" 40 > /dev/null 2>&1 &
holder=$!
start=$(date +%s)
wait_until 40 '[ $(count_node PYL-00041) -ge 1 ]' || fail "no PYL-00041 after failed sends ($(count_node PYL-00039) failures)"
took=$(( $(date +%s) - start ))
[ "$(count_node "PYL-00039.*consecutive errors=10")" -ge 1 ] || fail "link not closed at the tenth failure"
[ "$(count_node "PYL-00039.*consecutive errors=11")" = 0 ] || fail "sends went on after the tenth failure"
[ "$took" -le 30 ] || fail "ten failed sends took $took s"
wait_until 5 '[ $(count_node PYL-00045) -ge 1 ]' || fail "no PYL-00045 once the only handler was dropped"
wait_until 5 '! is_listening $NODEP' || fail "client port open with no handler left"
kill "$holder"
wait "$holder" 2>/dev/null
echo "PASS: $TEST_NAME"
