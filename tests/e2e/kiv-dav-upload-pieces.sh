#!/usr/bin/env bash
# A PUT body larger than a read piece travels in pieces that the writer appends one after the
# other: a 10 MiB upload and its replacement land byte-exact; an upload whose client leaves
# half-way (with a Content-Length or chunked) leaves the earlier file whole and no temporary
# file behind, and the node goes on serving.
TEST_NAME="WebDAV uploads in pieces"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"

NODE_EXTRA='Method = "GET,HEAD,PUT",'
KIV_THREAD_EXTRA=',
            ReadBufSize = 65536'
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL="http://127.0.0.1:$PORT"
mkdir -p "$T/docs/up"

head -c $((10 << 20)) /dev/urandom > "$T/big"
head -c $((3 << 20)) /dev/urandom > "$T/second"
code=$(curl -s -o /dev/null -w '%{http_code}' -T "$T/big" "$URL/up/f.bin")
[ "$code" = 201 ] || fail "10 MiB PUT: $code"
cmp -s "$T/big" "$T/docs/up/f.bin" || fail "the 10 MiB upload is not byte-exact"
code=$(curl -s -o /dev/null -w '%{http_code}' -T "$T/second" "$URL/up/f.bin")
[ "$code" = 200 ] || fail "replacing PUT: $code"
cmp -s "$T/second" "$T/docs/up/f.bin" || fail "the replacement is not byte-exact"

# A client that sends half of a 10 MiB body and leaves, with a Content-Length and chunked.
for framing in length chunked; do
  python3 - "$PORT" "$T/big" "$framing" <<'PY'
import socket, sys
port, path, framing = int(sys.argv[1]), sys.argv[2], sys.argv[3]
data = open(path, "rb").read()
half = data[: len(data) // 2]
s = socket.create_connection(("127.0.0.1", port))
if framing == "length":
    s.sendall(b"PUT /up/f.bin HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(data))
    s.sendall(half)
else:
    s.sendall(b"PUT /up/f.bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
    for at in range(0, len(half), 0x10000):
        piece = half[at : at + 0x10000]
        s.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
s.close()
PY
  wait_until 20 '[ -z "$(ls -A "$T/docs/up" | grep -v "^f.bin$")" ]' ||
    fail "the cut upload ($framing) left files behind: $(ls -A "$T/docs/up")"
  cmp -s "$T/second" "$T/docs/up/f.bin" || fail "the cut upload ($framing) changed the file"
  [ "$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$URL/up/f.bin")" = "200 $((3 << 20))" ] ||
    fail "the node does not serve the file after the cut upload ($framing)"
done

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
