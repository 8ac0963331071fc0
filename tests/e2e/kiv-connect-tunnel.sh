#!/usr/bin/env bash
# The CONNECT tunnel with real clients: curl through the node to an origin on port 443, early
# bytes behind the request delivered first, the refusals (Method, bad and unresolvable targets,
# ports outside the list, the node's own listening point, a closed port refused at once or when
# the connect completes, the ACCESS rule of the document root), bytes sent before the 200 closing
# the connection, a target that never answers timed out with 504, and an idle tunnel closed by
# the sweep.
# Port 443 must be free and a listener on it must be ours: the whole test runs in a network
# namespace of its own with only loopback up (shared memory and socket files are not affected).
if [ -z "${OV_CONNECT_NETNS:-}" ]; then
  exec env OV_CONNECT_NETNS=1 unshare --net bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
TEST_NAME="CONNECT tunnel"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

# The origin: a static page on 127.0.0.1:443.
mkdir -p "$T/origin" "$T/gdocs"
echo "origin page behind the tunnel" > "$T/origin/index.html"
( cd "$T/origin" && exec python3 -m http.server 443 --bind 127.0.0.1 > "$T/origin.out" 2>&1 ) &
ORIGIN_PID=$!
# A target that never completes a connect: its one-slot accept queue is filled by itself, so
# further SYNs are dropped.
python3 - > "$T/stall.out" 2>&1 <<'PY' &
import socket, time
l = socket.socket()
l.bind(("127.0.0.4", 443))
l.listen(0)
filler = socket.create_connection(("127.0.0.4", 443))
print("ready", flush=True)
time.sleep(120)
PY
STALL_PID=$!
wait_until 20 'ss -Hltn "sport = :443" | grep -q 127.0.0.1:443' || fail "origin did not start: $(cat "$T/origin.out")"
wait_until 20 'grep -q ready "$T/stall.out"' || fail "stalling target did not start: $(cat "$T/stall.out")"

P2=$(free_port) || fail "no free port"
P3=$(free_port) || fail "no free port"
# InitialConnectionTimeout far above TimeOut: the first connection sets a sweep deadline that
# late, and a CONNECT waiting on its target must be timed out on its own TimeOut all the same.
NODE_EXTRA='ErrorLog = "errlog", Method = "CONNECT", TimeOut = 2, CliChkIntval = 1, InitialConnectionTimeout = 30,'
NODE_SECTIONS="*LOGGING
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\"

*ACCESS
lan         Order = \"allow,deny\", Allow = \"10.0.0.0/8\"

*VHOST
nocon       HostName = \"nocon.test\",
            Listen = \"127.0.0.1:$P2\"

*VHOST
guarded     HostName = \"guarded.test\",
            DocRoot = \"$T/gdocs\",
            Method = \"CONNECT\",
            Listen = \"127.0.0.1:$P3\"

*VHOST
own         HostName = \"own.test\",
            Listen = \"127.0.0.2:443\"

*DIRECTORY
gdir        Directory = \"$T/gdocs\",
            VhostName = \"guarded\",
            AccessName = \"lan\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

# The main road: curl tunnels to the origin and gets its page.
page=$(curl -sS --max-time 10 -p -x "http://127.0.0.1:$PORT" http://127.0.0.1:443/ 2>&1) ||
  fail "curl through the tunnel failed: $page"
[ "$page" = "origin page behind the tunnel" ] || fail "the tunnel did not deliver the origin's page: $page"

# exchange PORT FIRST [PAUSE SECOND]: sends FIRST, waits PAUSE seconds, sends SECOND, then
# prints everything the node sent until it closed (or 8 s passed), with "<closed>" at a close.
exchange() { python3 "$OV_SOURCE_DIR/tests/e2e/lib/raw_exchange.py" "$@"; }

# Early bytes: a request sent in the same packet as the CONNECT reaches the origin after the 200.
out=$(exchange "$PORT" 'CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: x\r\n\r\nGET /index.html HTTP/1.0\r\n\r\n' | tr -d '\r')
[ "$(head -1 <<< "$out")" = "HTTP/1.1 200 Connection established" ] || fail "no 200 before the tunnel data: $out"
[ "$(sed -n 2p <<< "$out")" = "" ] || fail "the 200 reply is not just a status line: $out"
sed -n 3p <<< "$out" | grep -q "^HTTP/1.0 200" || fail "the early request did not reach the origin: $out"
grep -q "origin page behind the tunnel" <<< "$out" || fail "the origin's page did not come back: $out"
grep -q "<closed>$" <<< "$out" || fail "the tunnel stayed open after the origin closed: $out"

# Refusals: port | target | status | the text's code.
while IFS="|" read -r port target status code; do
  out=$(exchange "${!port}" "CONNECT $target HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n" | tr -d '\r')
  [ "$(head -1 <<< "$out" | cut -d' ' -f2)" = "$status" ] || fail "CONNECT $target on $port: want $status, got: $out"
  grep -q "Connection established" <<< "$out" && fail "CONNECT $target on $port opened a tunnel: $out"
  echo "$code" >> "$T/codes"
done <<'CASES'
P2|127.0.0.1:443|405|ERR-00056
PORT|127.0.0.1|400|ERR-00100
PORT|:443|400|ERR-00100
PORT|no-such-host.invalid:443|500|ERR-00101
PORT|127.0.0.1:22|403|ERR-00095
PORT|127.0.0.2:443|403|ERR-00095
PORT|127.0.0.3:443|503|ERR-0003[56]
P3|127.0.0.1:443|403|ERR-00025
CASES

# The node's own client port is refused like any port outside the list.
out=$(exchange "$PORT" "CONNECT 127.0.0.1:$PORT HTTP/1.1\\r\\n\\r\\n" | tr -d '\r')
[ "$(head -1 <<< "$out" | cut -d' ' -f2)" = 403 ] || fail "CONNECT to the node's own port was not refused: $out"

# Bytes sent before the 200 (the connect is still pending) close the connection without a reply.
out=$(exchange "$PORT" 'CONNECT 127.0.0.4:443 HTTP/1.1\r\n\r\n' 0.5 "too early")
[ "$out" = "<closed>" ] || fail "bytes before the 200 did not close the connection: $out"

# A target that never answers: 504 once the sweep finds the connect older than TimeOut, for each
# of two CONNECTs waiting on it at once, however soon after the one before they came.
start=$SECONDS
pids=()
for k in 1 2; do
  exchange "$PORT" 'CONNECT 127.0.0.4:443 HTTP/1.1\r\n\r\n' > "$T/stalled.$k" &
  pids+=($!)
done
# Each exchange ends by itself: at the close, or 8 s after the node's last byte.
wait "${pids[@]}"
for k in 1 2; do
  out=$(tr -d '\r' < "$T/stalled.$k")
  [ "$(head -1 <<< "$out" | cut -d' ' -f2)" = 504 ] || fail "stalled connect $k was not answered 504: $out"
done
[ $((SECONDS - start)) -ge 2 ] || fail "a stalled connect was answered before TimeOut"

# An idle tunnel is closed by the sweep: the 200 comes, then nothing, then the close.
start=$SECONDS
out=$(exchange "$PORT" 'CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n' | tr -d '\r')
[ "$out" = "HTTP/1.1 200 Connection established

<closed>" ] || fail "an idle tunnel was not closed by the sweep: $out"
[ $((SECONDS - start)) -ge 2 ] || fail "the idle tunnel was closed before TimeOut"

node_halt
# The manager buffers error-log records; they are on disk once it has stopped.
for code in $(sort -u "$T/codes") ERR-00037; do
  grep -Eq "$code" "$T"/log/error*.log || fail "no $code in the error log: $(tail -5 "$T"/log/error*.log 2>/dev/null)"
done
kill "$ORIGIN_PID" "$STALL_PID"
wait "$ORIGIN_PID" "$STALL_PID" 2> /dev/null
node_check_clean
echo "PASS: $TEST_NAME"
