#!/usr/bin/env bash
# A large static body that the handler writes from memory leaves only a bounded number of bytes
# queued unsent in the kernel (128 KB): to a reader that stops, the rest waits in the handler, not
# in the socket. Bodies around that bound arrive whole, on one connection and one per connection;
# a stopped reader that resumes gets the whole body; a client that leaves in the middle of a body
# does not disturb the handler, which serves the next client whole.
TEST_NAME="a large static body keeps its unsent bytes in the kernel bounded"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
command -v sha256sum > /dev/null || fail "sha256sum is not installed"
command -v ss > /dev/null || skip "ss is not installed"

node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
URL="http://127.0.0.1:$PORT"
KIV=$(kiv_pids)
fsum() { sha256sum "$1" | cut -d' ' -f1; }

# Sizes at the bound, one write's worth past it, and an odd large one: all on one connection,
# then each on a connection of its own.
BOUND=131072
sizes="1 $((BOUND - 1)) $BOUND $((BOUND + 1)) $((2 * BOUND + 1)) $((4194304 + 7))"
urls=() outs=()
for n in $sizes; do
  head -c "$n" /dev/urandom > "$T/docs/f$n"
  urls+=("$URL/f$n") outs+=(-o "$T/ka$n")
done
curl -s "${outs[@]}" -w '%{num_connects}\n' "${urls[@]}" > "$T/conns"
[ "$(awk '{n += $1} END {print n}' "$T/conns")" = 1 ] || fail "the GETs did not share one connection"
for n in $sizes; do
  [ "$(fsum "$T/ka$n")" = "$(fsum "$T/docs/f$n")" ] || fail "body of $n bytes on a kept connection differs"
  curl -s -H 'Connection: close' -o "$T/cl$n" "$URL/f$n"
  [ "$(fsum "$T/cl$n")" = "$(fsum "$T/docs/f$n")" ] || fail "body of $n bytes on its own connection differs"
done

# A reader that stops after the header: the handler's socket holds at most the bound unsent
# (plus the one write that crossed it), not the megabytes still to come; then it reads on. The
# same connection's second reply, its window grown, goes into the kernel whole again.
head -c 16777216 /dev/urandom > "$T/docs/big.bin"
curl -s -o /dev/null "$URL/big.bin"
PYTHONPATH="$OV_SOURCE_DIR/tests/e2e/lib" python3 - "$PORT" "$(fsum "$T/docs/big.bin")" "$T/notsent" <<'PY' || fail "stopped reader: $(tr "\n" ";" < "$T/notsent" 2>/dev/null)"
import re, socket, subprocess, sys, time
from http_reply import read_reply
port, want, report = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.settimeout(10)
s.connect(("127.0.0.1", port))
local = s.getsockname()[1]
log = open(report, "w")

def most_unsent():
    """The most bytes the handler's socket held queued unsent over a second."""
    most = 0
    for _ in range(10):
        time.sleep(0.1)
        out = subprocess.run(["ss", "-Htni", "state", "established", f"( sport = :{port} and dport = :{local} )"],
                             capture_output=True, text=True).stdout
        m = re.search(r"\bnotsent:(\d+)", out)
        most = max(most, int(m.group(1)) if m else 0)
    return most

def reply(pause):
    """One GET of the big file; with pause, the unsent bytes while the reader stops first."""
    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    most = []
    length, got, digest = read_reply(s, on_head=(lambda: most.append(most_unsent())) if pause else None)
    if got != length or digest != want:
        log.write(f"body: {got} of {length} bytes, digest {'same' if digest == want else 'differs'}\n")
        sys.exit(1)
    return most[0] if most else None

first = reply(True)
log.write(f"first reply, most bytes queued unsent: {first}\n")
if first > 131072 + 65536 * 2:
    sys.exit(1)
second = reply(True)
log.write(f"second reply, most bytes queued unsent: {second}\n")
if second <= 131072 + 65536 * 2:
    sys.exit(1)
PY

# A client that leaves after the first bytes of a large body, with the rest unread.
python3 - "$PORT" <<'PY' || fail "early-leaving client could not connect"
import socket, sys
for _ in range(3):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    s.recv(1000)
    s.close()
PY
[ "$(kiv_pids)" = "$KIV" ] || fail "the handler did not survive clients that left mid-body"
curl -s -o "$T/after" "$URL/big.bin"
[ "$(fsum "$T/after")" = "$(fsum "$T/docs/big.bin")" ] || fail "body after early-leaving clients differs"

node_halt
