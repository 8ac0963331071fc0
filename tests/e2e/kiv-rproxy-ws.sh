#!/usr/bin/env bash
# A websocket through the reverse proxy: the back end's 101 reaches the client and from then on
# messages of both directions are relayed as they come (a text message and a binary one larger
# than one read); the client's close ends the upstream connection too.
TEST_NAME="reverse proxy websocket relay"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
# The system interpreter holds python3-websockets.
PY=/usr/bin/python3
$PY -c 'import websockets' 2> /dev/null || fail "python3-websockets is not installed"

UP=$(free_ports 1)
$PY "$OV_SOURCE_DIR/tests/e2e/stubs/ws_echo.py" "$UP" &
wait_until 10 "ss -ltn '( sport = :$UP )' | grep -q $UP" || fail "the websocket back end did not start"

NODE_SECTIONS="*REVERSE_PROXY
ws          PathPrefix = \"/ws/\",
            ServerPathPrefix = \"/\",
            ServerAddress = \"127.0.0.1:$UP\""
node_config 1
node_boot

out=$(timeout 30 $PY "$OV_SOURCE_DIR/tests/e2e/lib/ws_echo_client.py" "ws://127.0.0.1:$PORT/ws/echo" hello random:70000 again 2>&1)
[ "$out" = OK ] || fail "echo through the proxy: $out"
# The client's close took the upstream connection with it.
wait_until 10 "! ss -tn '( dport = :$UP )' | grep -q ESTAB" || fail "the upstream websocket stays open after the client left"
node_halt
