#!/usr/bin/env bash
# Handler-owned client listening with a single handler: it listens alone, without SO_REUSEPORT,
# so that no other socket can share its port, and answers clients itself.
TEST_NAME="a single handler listens alone with ReusePortFlag"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
listeners() { ss -Hltnp "( sport = :$PORT )" 2>/dev/null; }

# One handler: it listens alone, and the port is not open to another SO_REUSEPORT socket.
NODE_EXTRA="ReusePortFlag = Y," node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "single handler not registered"
KPID=$(kiv_pids)
wait_until 10 'listeners | grep -q "pid=$KPID,"' || fail "single handler does not listen: $(listeners)"
shared=$(python3 - "$PORT" <<'PY'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
    print("bound")
except OSError:
    print("refused")
PY
)
[ "$shared" = refused ] || fail "a single handler's port accepted another SO_REUSEPORT socket"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$PORT/one") || true
[ "$code" = 404 ] || fail "curl on the single handler's port: got '$code'"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
