#!/usr/bin/env bash
# A peer that registers on a handler's kivd socket as a handler with an index outside the node
# (150, -1, or the handler's own) is refused and closed; the handler keeps running cleanly.
TEST_NAME="handler REGISTER with a bad index"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

node_config 1
node_start
start_kiv
K0=${KIV_PIDS[0]}

for cd in 150 -1 0; do
  got=$(python3 - "$T/path/kivd000" "$cd" <<'PY'
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect(sys.argv[1])
# magic seqno type asize msgtype rcode clid etc clen txclii xid[3] subtype[16] name[16] len flags cd
hdr = struct.pack("<10i3i16s16s3i", 9999, 0, 2, 0, 101, 0, 0, 0, 0, 0, 0, 0, 0, b"", b"", 0, 0, int(sys.argv[2]))
assert len(hdr) == 96
s.sendall(hdr)
try:
    data = s.recv(96)
    print("closed" if data == b"" else "answered %d" % struct.unpack_from("<5i", data)[4])
except socket.timeout:
    print("timeout")
PY
)
  [ "$got" = closed ] || fail "REGISTER with index $cd: $got"
done
wait_until 10 '[ $(kiv_lines | grep "KIV($K0)" | grep -c "KIV-00646") -ge 3 ]' || fail "refusals not logged"
alive "$K0" || fail "handler ended"
[ "$(peek tproc 2)" = "1 $K0" ] || fail "row 2: $(peek tproc 2)"
node_down
wait "$K0" || fail "handler did not end cleanly"
grep -q "ERROR: AddressSanitizer\|runtime error" "$T/kiv.out" && fail "sanitizer report: $(cat "$T/kiv.out")"
node_check_clean
echo "PASS: $TEST_NAME"
