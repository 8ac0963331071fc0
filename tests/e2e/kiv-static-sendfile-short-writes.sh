#!/usr/bin/env bash
# A large body sent by sendfile from the event loop to a slow reader: every time sendfile takes
# less than it was offered the socket is full, so the handler waits for it to drain instead of
# asking again at once (that second call could only fail with EAGAIN, a wasted system call on
# every wake-up of every large reply). The body still arrives whole, on a kept connection and on
# one that closes after it.
TEST_NAME="a sendfile body waits for the socket after a short write"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
for tool in curl sha256sum python3; do command -v $tool > /dev/null || fail "$tool is not installed"; done
command -v strace > /dev/null || skip "strace is not installed"

KIV_THREAD_EXTRA=", SendfileThreshold = 65536"
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
KIV=$(kiv_pids)
head -c $((4194304 + 7)) /dev/urandom > "$T/docs/big.bin"
# Its pages in memory, so that the loop sends it itself.
curl -s -o /dev/null "http://127.0.0.1:$PORT/big.bin" || fail "warming GET failed"

strace -f -qq -e trace=sendfile -o "$T/sendfile.trace" -p "$KIV" 2> "$T/strace.err" &
STRACE=$!
wait_until 10 'grep -q "TracerPid:[[:space:]]*[1-9]" "/proc/$KIV/status"' ||
  { kill "$STRACE" 2> /dev/null; skip "strace cannot attach to the handler: $(head -c 200 "$T/strace.err")"; }

PYTHONPATH="$OV_SOURCE_DIR/tests/e2e/lib" python3 - "$PORT" "$(sha256sum "$T/docs/big.bin" | cut -d' ' -f1)" <<'PY' > "$T/client.out" 2>&1 ||
import hashlib, sys, time
from loopback import connect
port, want = int(sys.argv[1]), sys.argv[2]

def fetch(close):
    """One GET read slowly, in small pieces; True when the body is whole and exact."""
    s, _ = connect(port, rcvbuf=65536)
    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n" + (b"Connection: close\r\n" if close else b"") + b"\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
    head, body = data.split(b"\r\n\r\n", 1)
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    h = hashlib.sha256(body)
    got = len(body)
    while got < length:
        piece = s.recv(min(65536, length - got))
        if not piece:
            break
        h.update(piece)
        got += len(piece)
        time.sleep(0.002)
    s.close()
    print(f"{'close' if close else 'kept'}: {got} of {length} bytes, digest {'same' if h.hexdigest() == want else 'differs'}")
    return got == length and h.hexdigest() == want

ok = fetch(False) & fetch(True)
sys.exit(0 if ok else 1)
PY
  { kill "$STRACE"; fail "slow reader: $(tr '\n' ';' < "$T/client.out")"; }
kill -INT "$STRACE"
wait "$STRACE" 2> /dev/null
cat "$T/client.out"

# Short writes (fewer bytes than offered) and the calls that found the socket full.
short=$(awk '/sendfile\(/ && / = [0-9]+$/ { n = split($0, a, ", "); c = a[n]; sub(/\).*/, "", c); r = $NF; if (r + 0 < c + 0) s++ } END { print s + 0 }' "$T/sendfile.trace")
eagain=$(grep -c "EAGAIN" "$T/sendfile.trace")
echo "short sendfile writes: $short, calls that found the socket full: $eagain"
[ "$short" -ge 4 ] || fail "only $short short sendfile writes seen: the reader did not hold the body back"
# A wake-up may still find the socket full now and then; one after every short write is the fault.
[ $((eagain * 4)) -lt "$short" ] || fail "$eagain of $short short sendfile writes were followed by a call that found the socket full"
node_halt
