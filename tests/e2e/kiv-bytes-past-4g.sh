#!/usr/bin/env bash
# One connection moves more than 4 GiB: a sparse file of 4 GiB + 5 bytes is downloaded whole over
# loopback, the handler that served it is still the same process (no counter overflow aborted
# it), and the access log's %O field carries the whole byte count, not a wrapped one. Then an
# HTTP/2 client sends 2 GiB + 1 MiB of frames the reader ignores on one connection and is
# still answered on it.
TEST_NAME="byte counts past 4 GiB"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
PY=/usr/bin/python3
skip() {
  echo "SKIP: $TEST_NAME: $*"
  exit 77
}
command -v curl > /dev/null || skip "curl is not installed"
$PY -c 'import h2' 2> /dev/null || skip "python3-h2 is not installed"

mkdir -p "$T/docs"
SIZE=$((4 * 1024 * 1024 * 1024 + 5))
truncate -s "$SIZE" "$T/docs/huge.bin" || skip "no sparse file here"
echo "after the flood" > "$T/docs/index.html"
NODE_EXTRA='Http2Flag = Y, Logging = "access",'
NODE_SECTIONS="*LOGGING
access      FileName = \"$T/log/access.log\",
            Format = \"%r %>s %O\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
KIVPID=$(kiv_pids | head -1)

got=$(curl -s --max-time 420 -o /dev/null -w '%{size_download}' "http://127.0.0.1:$PORT/huge.bin") ||
  fail "download of 4 GiB + 5 bytes broke off after ${got:-0} bytes"
[ "$got" = "$SIZE" ] || fail "downloaded $got bytes, not $SIZE"
[ "$(kiv_pids | head -1)" = "$KIVPID" ] || fail "the handler was restarted during the download"
wait_until 10 'grep -q "GET /huge.bin" "$T/log/access.log" 2> /dev/null' || fail "no access-log record of the download"
line=$(grep "GET /huge.bin" "$T/log/access.log" | tail -1)
logged=${line##* }
[ "$logged" -gt "$SIZE" ] 2> /dev/null || fail "access log counts $logged bytes for a $SIZE-byte body: $line"

cat > "$T/flood.py" <<'PY'
import socket, sys, time
import h2.config, h2.connection, h2.events

port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port), timeout=10)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
c.initiate_connection()
s.sendall(c.data_to_send())
# Frames of an unknown type are ignored by the reader; 16,384-byte ones fill 2 GiB quickly.
one = (16384).to_bytes(3, "big") + bytes([0x42, 0]) + (0).to_bytes(4, "big") + bytes(16384)
burst = one * 64
for _ in range((2 * 1024 * 1024 * 1024 + 1024 * 1024) // len(burst)):
    s.sendall(burst)
c.send_headers(1, [(":method", "GET"), (":scheme", "http"), (":path", "/index.html"), (":authority", "127.0.0.1")], end_stream=True)
s.sendall(c.data_to_send())
body, end = b"", time.time() + 20
while time.time() < end:
    data = s.recv(65536)
    if not data:
        print("FAIL connection closed after the ignored frames")
        sys.exit(1)
    done = False
    for e in c.receive_data(data):
        if isinstance(e, h2.events.DataReceived):
            body += e.data
        if isinstance(e, h2.events.StreamEnded):
            done = True
    s.sendall(c.data_to_send())
    if done:
        break
print("OK" if body == b"after the flood\n" else "FAIL body %r" % body)
PY
out=$(timeout 420 $PY "$T/flood.py" "$PORT" 2>&1) || fail "HTTP/2 flood client: $out"
[ "$out" = OK ] || fail "2 GiB of ignored HTTP/2 frames: $out"
[ "$(kiv_pids | head -1)" = "$KIVPID" ] || fail "the handler was restarted by 2 GiB of ignored HTTP/2 frames"
node_halt
echo "PASS: $TEST_NAME"
