#!/usr/bin/env bash
# The daemon in passive mode (-k, no configuration) has no NODE address to serve: it listens on
# this host's loopback address only, where the local tools and its own down request reach it,
# never on every address of the host.
TEST_NAME="fenrod passive mode listens on loopback only"
source "$OV_SOURCE_DIR/tests/e2e/lib/fenrod_env.bash"
fenrod_start -d

listening=$(ss -ltnH "( sport = :$PORT )" | awk '{print $4}')
[ "$listening" = "127.0.0.1:$PORT" ] || fail "passive fenrod listens on: $listening"
# Another address of the host (another loopback address stands for one here) is refused.
python3 - "$PORT" <<'PY' || fail "a connection to another address of the host"
import socket, sys
port = int(sys.argv[1])
for addr, want in (("127.0.0.1", True), ("127.0.0.2", False)):
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect((addr, port))
        got = True
    except ConnectionRefusedError:
        got = False
    finally:
        s.close()
    if got != want:
        sys.exit("FAIL %s:%d %s" % (addr, port, "accepted" if got else "refused"))
PY
frontend "$PORT" <<'PY' || fail "a local tool over loopback"
import sys
from rac_frontend import Peer, text
p = Peer(int(sys.argv[1]))
p.send(208, b"stenk -n local\0")
m = p.read(15)
if not (m and m["msgtype"] == 1208 and "stenk ran: -n local" in text(m)):
    sys.exit("FAIL RBOOT over loopback: %r" % m)
PY
( cd "$T" && "$FENROD" -k down > "$T/down.out" 2>&1 ) || fail "fenrod down: $(cat "$T/down.out")"
wait_until 10 '! kill -0 "$FENROD_PID" 2> /dev/null' || fail "fenrod did not end on its down request"
echo "PASS: $TEST_NAME"
