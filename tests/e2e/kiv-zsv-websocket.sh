#!/usr/bin/env bash
# WebSocket through a Java engine speaking OZP version 2: the engine's 101 turns the client into a
# relayed WebSocket, each client message reaches the engine as a WebSocket frame on a request
# link and is acknowledged there, and the engine's echo comes back as a push over its
# WebSocket-only link (the last WSProc slot of the server), which is never given a request.
TEST_NAME="websocket through a Java engine"
source "$OV_SOURCE_DIR/tests/e2e/lib/zsv_env.bash"
# The system interpreter holds python3-websockets.
PY=/usr/bin/python3
$PY -c 'import websockets' 2> /dev/null || fail "python3-websockets is not installed"
zsv_node '
*SVRGROUP
zsvg        SvrType = ZSV

*SERVER
zws         SvgName = zsvg,
            MaxProc = 2,
            WSProc = 1

*URI
uws         URI = "/ws/",
            SvrType = ZSV,
            SvrName = zws'

engine e1 --proto 2 --server zws --id ws-1 --record "$T/e1" --websocket
wait_until 20 'grep -q "^ws link" "$T/e1.out"' || fail "engine links not registered: $(cat "$T/e1.out")"
grep -q "^registered msgtype=1101 len=12 slot=0 " "$T/e1.out" || fail "request link: $(cat "$T/e1.out")"
grep -q "^ws link slot=2$" "$T/e1.out" || fail "the WebSocket-only link is not in the last slot: $(cat "$T/e1.out")"

# A plain request goes to the request link, never to the WebSocket-only one.
got=$(curl -s --max-time 10 "http://127.0.0.1:$PORT/ws/plain")
case "$got" in
  "engine ws-1 v2 method=1 "*) ;;
  *) fail "plain request through the engine: '$got'" ;;
esac

out=$(timeout 30 $PY "$OV_SOURCE_DIR/tests/e2e/lib/ws_echo_client.py" "ws://127.0.0.1:$PORT/ws/echo" hello random:3000 again 2>&1)
[ "$out" = OK ] || fail "echo through the engine: $out $(cat "$T/e1.out")"
[ "$(grep -c '^ws data' "$T/e1.out")" -ge 3 ] || fail "messages at the engine: $(cat "$T/e1.out")"

node_halt
stop_engines
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/*.out "$T"/log/* 2> /dev/null && fail "sanitizer report"
node_check_clean
echo "PASS: $TEST_NAME"
