#!/usr/bin/env bash
# The access-log thread of a real node: records reach the LOGGING file through the thread, and
# a remote log handler (a python capture server) receives one chunked POST whose chunk carries
# the buffer's bytes exactly; after Timeout idle seconds it gets the last chunk and a close, and
# the next buffer opens a new POST. An https handler next to it receives nothing.
TEST_NAME="handler access-log thread and log handlers"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v python3 > /dev/null || fail "python3 is needed for the capture server"

# The capture server: every connection's raw bytes in capture.N, and closed.N once it ended.
cat > "$T/capture.py" << 'PY'
import os, socket, sys, threading
out = sys.argv[1]
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(8)
with open(out + "/port.tmp", "w") as f:
    f.write(str(srv.getsockname()[1]))
os.rename(out + "/port.tmp", out + "/port")
def serve(conn, n):
    with open("%s/capture.%d" % (out, n), "ab", buffering=0) as f:
        while True:
            data = conn.recv(65536)
            if not data:
                break
            f.write(data)
    open("%s/closed.%d" % (out, n), "w").close()
n = 0
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn, n), daemon=True).start()
    n += 1
PY
mkdir -p "$T/cap" "$T/tlscap"
python3 "$T/capture.py" "$T/cap" &
CAPPID=$!
python3 "$T/capture.py" "$T/tlscap" &
TLSPID=$!
wait_until 10 '[ -s "$T/cap/port" ] && [ -s "$T/tlscap/port" ]' || fail "capture servers did not start"
CAPPORT=$(cat "$T/cap/port")
TLSPORT=$(cat "$T/tlscap/port")

NODE_EXTRA='Logging = "access",'
KIV_THREAD_EXTRA=', AccessLogThread = Y'
NODE_SECTIONS="*LOGGING
access      FileName = \"$T/log/access.log\",
            Format = \"%r\",
            LogHandler = \"capture,tlscapture\"

*LOGHANDLER
capture     ServerAddress = \"127.0.0.1:$CAPPORT\",
            Timeout = 2,
            ReconnectTime = 5,
            Protocol = \"http\",
            Resource = \"/logs\"
tlscapture  ServerAddress = \"127.0.0.1:$TLSPORT\",
            Timeout = 2,
            Protocol = \"https\",
            Resource = \"/logs\""
node_config 1
node_boot
K=$(kiv_pids)
[ -n "$K" ] || fail "no handler after the boot"

# A request of a given log line length ("GET /<path> HTTP/1.1" and the newline): curl sends it and
# the handler logs it when it answers.
request_of() { curl -s -o /dev/null "http://127.0.0.1:$PORT/$(head -c $(($1 - 15)) /dev/zero | tr '\0' a)"; }
# One buffer of 300 bytes.
request_of 300
wait_until 20 '[ "$(wc -l < "$T/log/access.log" 2> /dev/null)" = 1 ]' ||
  fail "records did not reach the access log: $(cat "$T/log/access.log" 2> /dev/null)"
HEAD="POST /logs HTTP/1.1\r\nHost: 127.0.0.1:$CAPPORT\r\nUser-Agent: Orvane LogHandler\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
want() { printf '%b' "$HEAD"; printf '12c\r\n'; cat "$T/log/access.log"; printf '\r\n'; printf '0\r\n\r\n'; }
wait_until 20 '[ -e "$T/cap/closed.0" ]' || fail "the idle log handler connection was not ended"
cmp <(want) "$T/cap/capture.0" || fail "log handler bytes differ: $(od -c "$T/cap/capture.0" | head -20)"
wait_until 10 'grep -rqs "KIV-00536\] Close the LOGHANDLER(0) server(http://127.0.0.1:$CAPPORT/logs)" "$T" --exclude-dir=cap' ||
  fail "KIV-00536 not logged"

# The next buffer opens a new POST.
request_of 20
wait_until 20 '[ -s "$T/cap/capture.1" ] && grep -q "^14" "$T/cap/capture.1"' || fail "no new POST for the next buffer"
head -c 19 "$T/cap/capture.1" | grep -q "^POST /logs HTTP/1.1" || fail "the new connection does not start with a POST"

[ ! -e "$T/tlscap/capture.0" ] || fail "the https log handler received bytes in the clear"
[ "$(grep -rhs "KIV-00534\] LOGHANDLER(1)" "$T" --exclude-dir=tlscap | wc -l)" -ge 1 ] || fail "the https skip was not logged"

node_halt
kill "$CAPPID" "$TLSPID" 2> /dev/null
wait "$CAPPID" "$TLSPID" 2> /dev/null
[ "$(wc -l < "$T/log/access.log")" = 2 ] || fail "records lost at the end: $(wc -l < "$T/log/access.log")"
node_check_clean
echo "PASS: $TEST_NAME"
