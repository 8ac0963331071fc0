#!/usr/bin/env bash
# A client port held by another program: the listener reports PYL-00048, keeps the point
# BINDING, keeps serving its other ports, and listens on it within one retry period (10 s) of the
# port's release.
TEST_NAME="listener retries a port in use"
MOX_ENV=$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash
source "$OV_SOURCE_DIR/tests/e2e/lib/pyl_env.bash"

HELD=$(free_port)
hold_port "$HELD"
simple_node 1 "" ", 127.0.0.1:$HELD"
spawn_kiv
wait_until 5 '[ $(count_node "PYL-00048\] bind error. Listen port ($HELD)") -ge 1 ]' || fail "no PYL-00048 for the held port"
count_node "PYL-00058" | grep -qv '^0$' || fail "point not reported BINDING"
connect_many 1 "$NODEP" 0 | grep -q "^kiv=0" || fail "the other port does not serve while one is BINDING"

release_port
wait_until 12 '[ $(count_node PYL-00053) -ge 1 ]' || fail "no LISTEN within 10 s of the release"
P=$(pyl_pid)
listening_ports "$P" | grep -qx "$HELD" || fail "port $HELD not listened on by the listener after the release"
connect_many 1 "$HELD" 0 | grep -q "^kiv=0" || fail "no hand-off on the port once it was free"
[ "$(count_node PYL-00052)" = 0 ] || fail "gave up the port while retrying"
echo "PASS: $TEST_NAME"
