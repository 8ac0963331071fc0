#!/usr/bin/env bash
# Engine balancing driven by a cloud administration server (a test double) through the real
# manager: an engine holding the 10 links it announced when a third web server joins
# (CloudFriendWebServers 1 -> 3) keeps its share of ceil(10 / 3) = 4 and hears "Auto Scale" DOWN
# on the other 6, and half of the idle clients are closed (CloudConnectionBalance 50) so that they
# reconnect elsewhere; when the engine leaves the cloud (WAS_SCALE down naming it), every link it
# has left is closed.
TEST_NAME="engine balancing through the cloud link"
source "$OV_SOURCE_DIR/tests/e2e/lib/zsv_env.bash"

CPORT=$(free_port) || fail "no free port for the cloud double"
DLOG=$T/double.log
cat > "$T/script" << EOF2
web 1
wait $T/go.web
web 3
wait $T/go.was
was 2
was 1 E1
EOF2
# shellcheck disable=SC2094 # the double writes its log and its errors to one file on purpose
python3 -u "$OV_SOURCE_DIR/tests/e2e/stubs/cloud_das_double.py" "$CPORT" "$DLOG" "$T/script" 2>> "$DLOG" &
DOUBLE=$!
wait_until 10 'grep -q listening "$DLOG"' || fail "the double did not listen"

DOMAIN_EXTRA="CloudDasAddress = \"127.0.0.1:$CPORT\", CloudFriendWebServers = 1, CloudConnectionBalance = 50,"
zsv_node '
*SVRGROUP
zsvg        SvrType = ZSV

*SERVER
zone        SvgName = zsvg,
            MaxProc = 12'
echo hello > "$T/docs/a.txt"

for i in $(seq 1 10); do engine "e$i" --proto 1 --server zone --id eng-1 --name E1 --announce 10; done
wait_until 20 '[ "$(grep -l "^registered" "$T"/e*.out | wc -l)" = 10 ]' || fail "not every link registered: $(cat "$T"/e1.out)"
wait_until 20 'grep -q "done web 1" "$DLOG"' || fail "the manager did not register with the double: $(cat "$DLOG")"

# Four idle keep-alive clients, each after one answered request; "closed N" for each one the
# node closes.
python3 - "$PORT" "$T/idle.done" > "$T/idle.out" 2>&1 << 'PY' &
import os, select, socket, sys, time
port, done = int(sys.argv[1]), sys.argv[2]
socks = []
for i in range(4):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n")
    data = b""
    while b"hello" not in data:
        data += s.recv(4096)
    socks.append(s)
print("idle 4", flush=True)
open_ = set(range(4))
end = time.time() + 40
while open_ and not os.path.exists(done) and time.time() < end:
    r, _, _ = select.select([socks[i] for i in open_], [], [], 0.2)
    for s in r:
        if not s.recv(4096):
            i = socks.index(s)
            open_.discard(i)
            print("closed", i, flush=True)
PY
IDLE=$!
wait_until 10 'grep -q "^idle 4" "$T/idle.out"' || fail "idle clients not set up: $(cat "$T/idle.out")"

downs() { grep -l "^down" "$T"/e*.out 2> /dev/null | wc -l; }
touch "$T/go.web"
wait_until 15 '[ "$(downs)" -ge 6 ]' || fail "Auto Scale DOWNs: $(downs), not 6"
holds 1.5 '[ "$(downs)" = 6 ]' || fail "more than 6 links told DOWN: $(downs)"
wait_until 10 '[ "$(grep -c "^closed" "$T/idle.out")" = 2 ]' || fail "idle clients closed: $(cat "$T/idle.out")"
holds 1 '[ "$(grep -c "^closed" "$T/idle.out")" = 2 ]' || fail "more than half the idle clients closed: $(cat "$T/idle.out")"
touch "$T/idle.done"
wait "$IDLE"

# The engine leaves: its four remaining links are closed by the handler.
kept=$(grep -L "^down" "$T"/e*.out)
[ "$(wc -w <<< "$kept")" = 4 ] || fail "links kept: $kept"
touch "$T/go.was"
wait_until 15 'grep -q "done was 1 E1" "$DLOG"' || fail "the double did not send the engine's removal"
for f in $kept; do
  wait_until 10 "grep -q '^closed' '$f'" || fail "a link of the removed engine stayed open: $f $(cat "$f")"
done

node_halt
stop_engines
kill "$DOUBLE" 2> /dev/null
wait "$DOUBLE" 2> /dev/null
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/*.out "$T"/log/* 2> /dev/null && fail "sanitizer report"
node_check_clean
echo "PASS: $TEST_NAME"
