#!/usr/bin/env bash
# A websocket through the reverse proxy: the back end's 101 reaches the client and from then on
# messages of both directions are relayed as they come (a text message and a binary one larger
# than one read); the client's close ends the upstream connection too. How a relay ends: the side
# that closes first is held for WebSocketCloseTimewait (0: both close at once) while the other
# side's last bytes still get through; an idle relay ends after WebSocketSessionTimeout; the end
# of the client's side is reported to the WebSocketErrorService route by a POST.
TEST_NAME="reverse proxy websocket relay"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
# The system interpreter holds python3-websockets.
PY=/usr/bin/python3
$PY -c 'import websockets' 2> /dev/null || fail "python3-websockets is not installed"
RAW="$PY $OV_SOURCE_DIR/tests/e2e/stubs/ws_raw_client.py"

UP=$(free_ports 1)
$PY "$OV_SOURCE_DIR/tests/e2e/stubs/ws_echo.py" "$UP" &
wait_until 10 "ss -ltn '( sport = :$UP )' | grep -q $UP" || fail "the websocket back end did not start"

# The error service's back end: one line per request, "request line|Content-Type|Host|body".
HOOK=$(free_ports 1)
HOOKLOG=$T/hook.log
: > "$HOOKLOG"
$PY - "$HOOK" "$HOOKLOG" << 'PY' &
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

class Hook(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        with open(sys.argv[2], "a") as f:
            f.write("%s|%s|%s|%s\n" % (self.requestline, self.headers.get("Content-Type"), self.headers.get("Host"), body))
        if "room=stall" in self.path:
            # Never answers: waits for the handler to give up on it.
            self.rfile.read(1)
            with open(sys.argv[2], "a") as f:
                f.write("stalled request closed\n")
            self.close_connection = True
            return
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass

HTTPServer(("127.0.0.1", int(sys.argv[1])), Hook).serve_forever()
PY
wait_until 10 "ss -ltn '( sport = :$HOOK )' | grep -q $HOOK" || fail "the error-service back end did not start"

route() {  # route NAME PREFIX EXTRA-KEYS
  printf '%-11s PathPrefix = "/%s/",\n            ServerPathPrefix = "/",%s\n            ServerAddress = "127.0.0.1:%s"\n' \
    "$1" "$2" "$3" "$UP"
}
NODE_SECTIONS="*REVERSE_PROXY
$(route ws ws "")
$(route tw3 tw3 "
            WebSocketCloseTimewait = 3,")
$(route tw0 tw0 "
            WebSocketCloseTimewait = 0,")
$(route idle idle "
            WebSocketSessionTimeout = 2,")
$(route wsx wsx "
            WebSocketErrorServiceServer = \"notify\",
            WebSocketErrorServiceName = \"relayLost\",")
notify      PathPrefix = \"/wserr/\",
            ServerPathPrefix = \"/hook/\",
            ServerAddress = \"127.0.0.1:$HOOK\""
# The node's own time limits are short: none of them may end a relay.
NODE_EXTRA="TimeOut = 2, KeepAliveTimeout = 1,"
node_config 1
node_boot

# Quiet for longer than the node's TimeOut and KeepAliveTimeout between messages: the relay stays.
out=$(timeout 30 $PY "$OV_SOURCE_DIR/tests/e2e/lib/ws_echo_client.py" "ws://127.0.0.1:$PORT/ws/echo" hello random:70000 again pause:4 still 2>&1)
[ "$out" = OK ] || fail "echo through the proxy: $out"
# The client's close took the upstream connection with it.
wait_until 10 "! ss -tn '( dport = :$UP )' | grep -q ESTAB" || fail "the upstream websocket stays open after the client left"

# seconds_between LOW HIGH VALUE
between() { awk -v lo="$1" -v hi="$2" -v v="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'; }

# The back end drops its side: with a close wait of 3 s the client is closed about 3 s later,
# without one at once.
# shellcheck disable=SC2086 # a command with its arguments
got=$(timeout 30 $RAW "$PORT" /tw3/x upstream-close)
between 2 6 "$got" || fail "close wait 3: the client ended ${got}s after the back end, not about 3 s"
# shellcheck disable=SC2086 # a command with its arguments
got=$(timeout 30 $RAW "$PORT" /tw0/x upstream-close)
between 0 1.5 "$got" || fail "close wait 0: the client ended ${got}s after the back end, not at once"

# The client closes its sending side while an answer is on its way: the close wait lets the
# answer through, then ends both sides; without a close wait both end at once, answer lost.
# shellcheck disable=SC2086 # a command with its arguments
got=$(timeout 30 $RAW "$PORT" /tw3/x client-close)
# shellcheck disable=SC2086 # words of the reply, split on purpose
set -- $got
[ "$1" = echo ] || fail "close wait 3: the back end's late answer did not reach the closing client ($got)"
between 3 7 "$2" || fail "close wait 3: the relay ended ${2}s after the client's close, not 3 s after the last answer"
wait_until 10 "! ss -tn '( dport = :$UP )' | grep -q ESTAB" || fail "the upstream stays open after the close wait"
# shellcheck disable=SC2086 # a command with its arguments
got=$(timeout 30 $RAW "$PORT" /tw0/x client-close)
# shellcheck disable=SC2086 # words of the reply, split on purpose
set -- $got
[ "$1" = no-echo ] && between 0 1.5 "$2" || fail "close wait 0: the relay did not end at the client's close ($got)"

# An idle relay ends after WebSocketSessionTimeout, upstream included.
# shellcheck disable=SC2086 # a command with its arguments
got=$(timeout 30 $RAW "$PORT" /idle/x idle)
between 1 4.5 "$got" || fail "session time-out 2: the idle relay ended after ${got}s"
wait_until 10 "! ss -tn '( dport = :$UP )' | grep -q ESTAB" || fail "the upstream stays open after the session time-out"

# The error service: an upgrade without a query string is not reported; one with a query string
# is, once the back end went down and the client gave up.
# shellcheck disable=SC2086 # a command with its arguments
[ "$(timeout 30 $RAW "$PORT" /wsx/chat drop)" = dropped ] || fail "the websocket to the error-service route failed"
holds 2 "[ ! -s '$HOOKLOG' ]" || fail "an upgrade without a query string was reported: $(cat "$HOOKLOG")"
$PY - "$PORT" << 'PY' || fail "the client of the failing back end did not run"
import socket, sys, time, subprocess
# The back end drops the relay ("bye"); the client notices and leaves.
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"GET /wsx/chat?user=u1&room=7 HTTP/1.1\r\nHost: front.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
buf = b""
while b"\r\n\r\n" not in buf:
    chunk = s.recv(4096)
    if not chunk:
        sys.exit(1)
    buf += chunk
if not buf.startswith(b"HTTP/1.1 101"):
    sys.exit(1)
s.sendall(bytes([0x81, 0x83, 1, 2, 3, 4]) + bytes(b ^ k for b, k in zip(b"bye", [1, 2, 3])))
time.sleep(0.5)
s.close()
PY
# The route names its back end in Host, as for any proxied request.
want='POST /hook/?user=u1&room=7 HTTP/1.1|application/json|127.0.0.1:'$HOOK'|{"header":{"service":"relayLost"}}'
wait_until 10 "grep -qxF '$want' '$HOOKLOG'" || fail "the error service did not receive its POST: $(cat "$HOOKLOG")"
holds 1 "[ \$(wc -l < '$HOOKLOG') -eq 1 ]" || fail "the error service was called more than once: $(cat "$HOOKLOG")"

# An error service that never answers is given up after the node's TimeOut (2 s), like a client's
# request, instead of holding its place and its upstream connection for ever.
# shellcheck disable=SC2086 # a command with its arguments
[ "$(timeout 30 $RAW "$PORT" "/wsx/chat?room=stall" drop)" = dropped ] || fail "the websocket of the stalled error service failed"
wait_until 10 "grep -q 'room=stall' '$HOOKLOG'" || fail "the stalled error service got no POST: $(cat "$HOOKLOG")"
wait_until 10 "grep -qx 'stalled request closed' '$HOOKLOG'" || fail "the stalled error-service request was never given up"
node_halt
