#!/usr/bin/env bash
# Back-pressure of the relays: a client that stops reading stops the back end that writes to it,
# so the handler holds a bounded amount whatever the back end sends: a proxied websocket whose
# back end floods 800 MiB, a proxied plain response body (to HTTP/1 and HTTP/2 clients), a
# CONNECT tunnel and a TCP gateway pair. The handler's
# memory stays where it was, the back end is held after a few MiB, and the client's close ends
# the back end's side with no descriptor left behind. Also: what a back end sent before it closed
# still reaches a client that reads it late, and a websocket frame written with the upgrade
# request reaches the back end.
# A CONNECT tunnel goes to port 443 only, which must be free and ours: the test runs in a network
# namespace of its own with only loopback up (shared memory and socket files are not affected).
if [ -z "${OV_CONNECT_NETNS:-}" ]; then
  exec env OV_CONNECT_NETNS=1 unshare --net bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
TEST_NAME="relay back-pressure"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

# The handler's RSS is the measure: the sanitizer's quarantine of freed blocks would count every
# buffer the relay used and gave back (it holds up to 256 MiB), so it is kept small here.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=1

upstream_start flood_upstream.py
# The tunnel's target: the same back end on port 443, its headless connections named "tunnel".
python3 "$OV_SOURCE_DIR/tests/e2e/stubs/flood_upstream.py" 443 "$ULOG" tunnel &
wait_until 20 'ss -Hltn "sport = :443" | grep -q 127.0.0.1:443' || fail "the tunnel's target did not start"
GW=$(free_ports 1) || fail "no free port"
NODE_EXTRA="TcpGW = \"gw\", TimeOut = 120, Method = \"GET,HEAD,CONNECT\", Http2Flag = Y,"
NODE_SECTIONS="*REVERSE_PROXY
flood       PathPrefix = \"/f/\",
            ServerPathPrefix = \"/\",
            WebSocketCloseTimewait = 0,
            ServerAddress = \"127.0.0.1:$UP\"

*TCPGW
gw          Listen = \"127.0.0.1:$GW\",
            ServerAddress = \"127.0.0.1:$UP\",
            TimeOut = 120"
node_config 1
node_boot
wait_until 20 '[ -n "$(kiv_pids)" ]' || fail "no handler registered"
KPID=$(kiv_pids | head -1)
SINK=$OV_SOURCE_DIR/tests/e2e/stubs/relay_sink.py

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$KPID/status"; }
fds() { find "/proc/$KPID/fd" -mindepth 1 2> /dev/null | wc -l; }
# sent MODE: the bytes the back end's kernel accepted so far on its MODE connection.
sent() { local n; n=$(head -1 "$ULOG.$1" 2> /dev/null); echo "${n:-0}"; }

# held MODE: true once the back end's count stopped growing for two seconds, false as soon as it
# passed 64 MiB (a relay that does not hold the back end) or after 60 s.
held() {
  local last=-1 same=0 now i
  for ((i = 0; i < 300; i++)); do
    now=$(sent "$1")
    [ "$now" -gt $((64 << 20)) ] && return 1
    if [ "$now" = "$last" ] && [ "$now" -gt 0 ]; then
      same=$((same + 1))
      [ $same -ge 10 ] && return 0
    else
      same=0
    fi
    last=$now
    nap 0.2
  done
  return 1
}

# stall NAME KIND TARGET MODE: a client of KIND that reads nothing while the back end's MODE
# connection floods it; the handler's RSS may grow by 8 MiB at most, the back end must be held,
# and the client's close ends the back end's side and gives back every descriptor.
stall() {
  local name=$1 kind=$2 target=$3 mode=$4 rss0 fd0 rss1 go=$T/go.$1
  rss0=$(rss_kib)
  fd0=$(fds)
  python3 "$SINK" "$PORT" "$kind" "$target" "$go" > "$T/sink.$name" 2>&1 &
  wait_until 20 "grep -q ready '$T/sink.$name'" || fail "$name: the client got no answer: $(cat "$T/sink.$name")"
  held "$mode" || { echo close > "$go"; fail "$name: a client that reads nothing did not hold the back end ($(sent "$mode") bytes sent)"; }
  rss1=$(rss_kib)
  echo "$name: back end held at $(sent "$mode") bytes, handler RSS ${rss0} -> ${rss1} KiB" >&2
  if [ $((rss1 - rss0)) -gt 8192 ]; then
    echo close > "$go"
    fail "$name: the handler's RSS grew from ${rss0} to ${rss1} KiB for a client that reads nothing"
  fi
  echo close > "$go"
  wait_until 20 "grep -q closed '$ULOG.$mode'" || fail "$name: the client's close did not end the back end's side"
  wait_until 20 "[ \$(fds) -le $fd0 ]" || fail "$name: the handler holds $(fds) descriptors, $fd0 before the relay"
}

# The TCP gateway client connects to its own port; stall runs on PORT.
stall ws ws /f/ws-flood ws-flood
# A client that keeps sending frames: every one of them goes upstream, and none may open the
# back end's side again while the client still holds what came before.
stall ws-chat chat /f/ws-flood ws-flood
stall body get /f/body-flood body-flood
# An HTTP/2 stream whose window the client never gives back: its pieces wait in the handler.
stall h2-body h2 /f/body-flood body-flood
stall tunnel connect 127.0.0.1:443 tunnel
PORT_NODE=$PORT
PORT=$GW
stall tcpgw raw - raw
PORT=$PORT_NODE

# A back end that writes 4 MiB and closes while the client reads nothing: once the client reads,
# it gets all of it, in order, then the end of the connection.
python3 "$SINK" "$PORT" ws /f/ws-closing "$T/go.closing" > "$T/sink.closing" 2>&1 &
wait_until 20 "grep -q ready '$T/sink.closing'" || fail "closing back end: no 101: $(cat "$T/sink.closing")"
wait_until 30 "grep -q done '$ULOG.ws-closing'" || fail "closing back end: it could not write its 4 MiB"
nap 1
echo drain > "$T/go.closing"
wait_until 30 "grep -Eq 'pattern|garbled' '$T/sink.closing'" || fail "closing back end: the client never finished reading"
[ "$(tail -1 "$T/sink.closing")" = "$((4 << 20)) pattern end" ] ||
  fail "closing back end: the client got '$(tail -1 "$T/sink.closing")', not the $((4 << 20)) bytes sent before the close"

# Both sides stall: the back end reads nothing and the client keeps sending while it reads
# nothing. Once the client reads, it gets the 16 MiB the back end wrote, and the relay stays open
# (the client's frames that wait for the back end are no fault of the client).
python3 "$SINK" "$PORT" push /f/ws-deaf "$T/go.deaf" > "$T/sink.deaf" 2>&1 &
wait_until 20 "grep -q ready '$T/sink.deaf'" || fail "deaf back end: no 101: $(cat "$T/sink.deaf")"
held ws-deaf || fail "deaf back end: a client that reads nothing did not hold it ($(sent ws-deaf) bytes sent)"
echo drain > "$T/go.deaf"
wait_until 40 "grep -Eq 'pattern|garbled' '$T/sink.deaf'" || fail "deaf back end: the client never finished reading"
[ "$(tail -1 "$T/sink.deaf")" = "$((16 << 20)) pattern open" ] ||
  fail "deaf back end: the client got '$(tail -1 "$T/sink.deaf")', not the $((16 << 20)) bytes and an open relay"

# The first frame written together with the upgrade request comes back from the echo back end.
python3 "$SINK" "$PORT" ws+1 /f/ws-echo "$T/go.first" > "$T/sink.first" 2>&1 &
wait_until 20 "grep -q ready '$T/sink.first'" || fail "first frame: no 101: $(cat "$T/sink.first")"
echo first > "$T/go.first"
wait_until 20 "grep -Eq 'first|missing' <(tail -1 '$T/sink.first')" || fail "first frame: the client did not finish"
[ "$(tail -1 "$T/sink.first")" = first ] ||
  fail "the frame sent with the upgrade request never reached the back end: $(tail -1 "$T/sink.first")"

node_halt
