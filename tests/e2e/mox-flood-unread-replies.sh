#!/usr/bin/env bash
# A client that sends requests and never reads the answers cannot grow the manager without
# limit: the answers queued for it stop at the peer queue's bound, the manager closes the peer,
# its peak memory stays within that bound plus slack, the refusal line comes at most about once
# a second, and the manager goes on answering other clients.
TEST_NAME="bounded answer queue for a peer that never reads"
E2E_HELPERS=$OV_SOURCE_DIR/tests/e2e/lib
# Freed answers must go back to the system at once, or the allocator's quarantine would hide the
# difference between a bounded and an unbounded queue.
MOX_E2E_ASAN=detect_leaks=0:quarantine_size_mb=0
source "$E2E_HELPERS/mox_env.bash"

REQUESTS=300000  # bodiless CFGADDs, each answered 1137: over four times the queue's 65536 messages
BOUND_MIB=28     # 65536 queued answers took 15 MiB here; without the bound 300000 take over 60

make_config -j 1
start_mox
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
status_line() { grep -E '^(VmRSS|VmHWM|RssAnon|RssShmem):' "/proc/$1/status" | tr -s ' \t' ' ' | tr '\n' ' '; }
base=$(hwm_kib "$MOXPID") || fail "no status for the manager"
echo "before: $(status_line "$MOXPID")"

start=$(date +%s)
python3 - "$T/path/moxd" $REQUESTS > "$T/flood.out" <<'PY' || fail "flood client failed: $(cat "$T/flood.out")"
import os, socket, struct, sys, time
hdr = struct.Struct("<10i3i16s16s3i")
path, n = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.settimeout(10)
s.connect(path)
s.sendall(hdr.pack(9999, 0, 5, 0, 101, 2, 0, 0, 0, 0, 0, 0, 0, b"", b"", 0, 0, os.getpid()))
reply = b""
while len(reply) < 96:
    chunk = s.recv(96 - len(reply))
    if not chunk:
        raise SystemExit("register: closed")
    reply += chunk
if hdr.unpack(reply)[4] != 1101:
    raise SystemExit("register refused")
req = hdr.pack(9999, 0, 5, 0, 137, 0, 0, 0, 0, 0, 0, 0, 0, b"", b"", 0, 0, 0)
batch = req * 1000
sent, outcome = 0, "all sent"
try:
    while sent < n:
        s.sendall(batch)
        sent += 1000
except (BrokenPipeError, ConnectionResetError):
    outcome = "refused"
except socket.timeout:
    outcome = "stalled"
# Only now are the answers read: what the manager still had in the socket, then end of file
# when it closed the peer.
got, end = 0, time.time() + 20
s.settimeout(20)
try:
    while time.time() < end:
        chunk = s.recv(1 << 20)
        if not chunk:
            outcome += ", closed"
            break
        got += len(chunk)
    else:
        outcome += ", open"
except (ConnectionResetError, socket.timeout) as e:
    outcome += ", closed" if isinstance(e, ConnectionResetError) else ", open"
print("%s sent=%d answers=%d" % (outcome, sent, got // 96))
PY
took=$(( $(date +%s) - start + 1 ))
echo "client: $(cat "$T/flood.out"); after: $(status_line "$MOXPID")"
peak=$(hwm_kib "$MOXPID")
grown=$(( (peak - base) / 1024 ))
[ $grown -le $BOUND_MIB ] || fail "peak memory grew by $grown MiB for a peer that never reads, bound $BOUND_MIB MiB"
grep -q ", closed " "$T/flood.out" || fail "the peer was not closed: $(cat "$T/flood.out")"

lines=$(count_code "COM-00610")
[ "$lines" -ge 1 ] || fail "the over-full queue was not reported (COM-00610)"
[ "$lines" -le $((took + 1)) ] || fail "COM-00610 logged $lines times in $took s"
# The manager still serves everyone else.
out=$(timeout 20 "$STUBS/stub_admcmd" -m 137 -e 0 -W 10000) || fail "client after the flood failed: $out"
echo "$out" | grep -q "^answer msgtype=1137 " || fail "client after the flood answered: $out"
echo "PASS: $TEST_NAME"
