#!/usr/bin/env bash
# The manager's server commands as a handler answers them on a node with two servers and no
# process running: INFO 4 gives one server record each, QPURGE with an unknown option is refused
# with KIV-00259, SUSPEND with no busy process answers 1124 at once and marks the server BLOCKED;
# DISCON with flags 0x2 closes only the clients idle longer than the seconds it names.
TEST_NAME="handler server commands"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
ADM=$STUBS/stub_admcmd

NODE_SECTIONS='*SVRGROUP
cgig        SvrType = CGI

*SERVER
cgi1        SvgName = cgig
cgi2        SvgName = cgig'
NODE_EXTRA="InitialConnectionTimeout = 120," node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
adm() { STUB_LOG=$T/adm.log timeout 20 "$ADM" "$@" 2> /dev/null; }
svr_status() { peek svr 0 "$1"; }

out=$(adm -m 129 -a 4 -c -1)
grep -q "^answer msgtype=1129 rcode=4 " <<< "$out" || fail "INFO 4: $out"
[ "$(grep -c "^si " <<< "$out")" = 2 ] || fail "INFO 4 records, want one per server: $out"

out=$(adm -m 131 -a 5)
grep -q "^answer msgtype=2131 " <<< "$out" || fail "QPURGE 5: $out"
wait_until 10 'kiv_lines | grep -q "KIV-00259\] qpurge request has an unknown option. code=5"' || fail "no KIV-00259"

out=$(adm -m 124 -c 1)
grep -q "^answer msgtype=1124 " <<< "$out" || fail "SUSPEND with no busy process: $out"
[ "$(svr_status 1)" = 3 ] || fail "the server is not BLOCKED: $(svr_status 1)"

# hold SECONDS: connects and reports whether the handler closed the connection within SECONDS.
hold() { python3 - "$PORT" "$1" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.settimeout(float(sys.argv[2]))
try:
    print("closed" if s.recv(1) == b"" else "data", flush=True)
except socket.timeout:
    print("open", flush=True)
PY
}
# The handler's count of its clients says when it holds each connection; the old one is then left
# idle for 10 s, past the 6 s the DISCON names, the new one not at all.
clients() { peek kivcnt 0 | cut -d' ' -f1; }
hold 20 > "$T/old" &
OLD=$!
wait_until 10 '[ "$(clients)" = 1 ]' || fail "the handler did not take the first client: $(clients)"
sleep 10
hold 8 > "$T/new" &
NEW=$!
wait_until 10 '[ "$(clients)" = 2 ]' || fail "the handler did not take the second client: $(clients)"
out=$(adm -m 133 -a 0 -c 6 -f 2)
grep -q "^answer msgtype=1133 rcode=0 " <<< "$out" || fail "DISCON of idle clients: $out"
wait "$OLD" "$NEW"
[ "$(cat "$T/old")" = closed ] || fail "a client idle for 10 s was not closed: $(cat "$T/old")"
[ "$(cat "$T/new")" = open ] || fail "a client idle for 1 s was closed: $(cat "$T/new")"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
