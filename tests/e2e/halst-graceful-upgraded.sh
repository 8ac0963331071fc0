#!/usr/bin/env bash
# A graceful stop leaves WebSockets and CONNECT tunnels be: a WebSocket relayed by the reverse
# proxy and a tunnel to an origin on port 443, each exchanging a message a second, go on through
# `halst -G 20 -z` until their clients end them, and halst returns soon after the last one ends
# (not at the end of the 20 seconds).
# Port 443 must be free and a listener on it must be ours: the test runs in a network namespace of
# its own with only loopback up (shared memory and socket files are not affected).
if [ -z "${OV_CONNECT_NETNS:-}" ]; then
  exec env OV_CONNECT_NETNS=1 unshare --net bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
TEST_NAME="graceful stop keeps WebSockets and tunnels"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
PY=/usr/bin/python3
$PY -c 'import websockets' 2> /dev/null || fail "python3-websockets is not installed"

# The tunnel's origin: an echo on 127.0.0.1:443.
$PY - > "$T/origin.out" 2>&1 << 'PY' &
import socket, threading
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("127.0.0.1", 443))
l.listen(8)
print("ready", flush=True)
def serve(c):
    while True:
        data = c.recv(4096)
        if not data:
            return c.close()
        c.sendall(data)
while True:
    threading.Thread(target=serve, args=(l.accept()[0],), daemon=True).start()
PY
UP=$(free_ports 1)
$PY "$OV_SOURCE_DIR/tests/e2e/stubs/ws_echo.py" "$UP" &
wait_until 20 'grep -q ready "$T/origin.out"' || fail "the origin did not start: $(cat "$T/origin.out")"
wait_until 10 "ss -ltn '( sport = :$UP )' | grep -q $UP" || fail "the websocket back end did not start"

NODE_EXTRA='Method = "CONNECT",'
NODE_SECTIONS="*REVERSE_PROXY
ws          PathPrefix = \"/ws/\",
            ServerPathPrefix = \"/\",
            ServerAddress = \"127.0.0.1:$UP\""
node_config 1
node_boot
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

# The tunnel's client: CONNECT, then a line a second for four seconds, each echoed; prints "OK"
# (or what went wrong), then the time of its close.
$PY - "$PORT" > "$T/tunnel.out" 2>&1 << 'PY' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n")
head = b""
while b"\r\n\r\n" not in head:
    data = s.recv(4096)
    if not data:
        sys.exit(print("closed before the 200: %r" % head))
    head += data
if not head.startswith(b"HTTP/1.1 200"):
    sys.exit(print("not established: %r" % head))
for i in range(5):
    line = b"line %d\n" % i
    s.sendall(line)
    got = b""
    while len(got) < len(line):
        data = s.recv(4096)
        if not data:
            sys.exit(print("tunnel closed at line %d" % i))
        got += data
    if got != line:
        sys.exit(print("line %d came back as %r" % (i, got)))
    if i < 4:
        time.sleep(1)
print("OK")
s.close()
print("%.3f" % time.time())
PY
TUNNEL=$!
( timeout 30 $PY "$OV_SOURCE_DIR/tests/e2e/lib/ws_echo_client.py" "ws://127.0.0.1:$PORT/ws/echo" \
    m0 pause:1 m1 pause:1 m2 pause:1 m3 pause:1 m4; date +%s.%N ) > "$T/ws.out" 2>&1 &
WS=$!
# Both under way, then the stop: the node shows the WebSocket relayed (its proxy row marked as
# one) and the tunnel's connection to the origin open.
ws_relayed() { mon "st -rp ws" | awk '/\)ws / && $NF == "Y" {f = 1} END {exit !f}'; }
tunnel_open() { ss -Htnp state established '( dport = :443 )' | grep -q '"kiv"'; }
wait_until 20 'ws_relayed && tunnel_open' ||
  fail "the WebSocket and the tunnel were not both under way: $(mon "st -rp ws"; ss -Htnp state established)"
start=$(date +%s.%N)
( cd "$T" && timeout 60 "$T/bin/halst" -G 20 -z > "$T/halt.out" 2>&1 < /dev/null ) || fail "halst -G failed: $(cat "$T/halt.out")"
end=$(date +%s.%N)
wait "$TUNNEL"
wait "$WS"
cat "$T/tunnel.out" "$T/ws.out"
[ "$(sed -n 1p "$T/tunnel.out")" = OK ] || fail "the tunnel did not last through the stop: $(cat "$T/tunnel.out")"
[ "$(sed -n 1p "$T/ws.out")" = OK ] || fail "the WebSocket did not last through the stop: $(cat "$T/ws.out")"
last=$(sort -n <(sed -n 2p "$T/tunnel.out") <(sed -n 2p "$T/ws.out") | tail -1)
echo "halst began at 0, the last client ended at $(awk -v a="$start" -v b="$last" 'BEGIN { printf "%.3f", b - a }') s, halst returned at $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }') s"
[ "$(awk -v l="$last" -v e="$end" 'BEGIN { print (e - l < 1.5) }')" = 1 ] ||
  fail "halst returned more than a second and a half after the last client ended"
wait_until 15 '! alive "$MOXPID"' || fail "manager still running after halst -G"
echo "PASS: $TEST_NAME"
