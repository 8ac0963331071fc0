#!/usr/bin/env bash
# Client-facing commands on a real node: with CliChkIntval 0 no client time-out applies (a
# silent client outlives InitialConnectionTimeout); CLILISTEN for the whole node (index -1,
# flags 0) closes the handler's idle clients and blocks the client port until it is reopened.
TEST_NAME="CliChkIntval 0 and CLILISTEN on the handler's clients"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
ADM=$STUBS/stub_admcmd

NODE_EXTRA="InitialConnectionTimeout = 2, CliChkIntval = 0," node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
KPID=$(kiv_pids)
adm() { STUB_LOG=$T/adm.log timeout 20 "$ADM" "$@" 2> /dev/null; }
kiv_clients() { ss -Htn state established "( sport = :$PORT )" 2>/dev/null | wc -l; }

# A silent client; prints "closed SECONDS" when the node closes it, or "open" after 6 s.
python3 - "$PORT" > "$T/silent.out" <<'PY' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
t = time.time()
s.settimeout(15)
try:
    d = s.recv(1)
except Exception:
    d = None
print("closed" if d == b"" else "open", round(time.time() - t, 1), flush=True)
PY
SILENT=$!
wait_until 5 '[ "$(kiv_clients)" = 1 ]' || fail "the handler did not take the client"
sleep 4  # twice InitialConnectionTimeout: with CliChkIntval 0 nothing may close the client
[ -s "$T/silent.out" ] && fail "CliChkIntval 0: the silent client was closed: $(cat "$T/silent.out")"
kiv_lines | grep -q "KIV-00458" && fail "CliChkIntval 0: an initial time-out fired"

out=$(adm -m 143 -c -1 -f 0 -w 1 -W 2000)
wait "$SILENT"
read -r state _ < "$T/silent.out"
[ "$state" = closed ] || fail "CLILISTEN -1 did not close the idle client: $(cat "$T/silent.out") ($out)"
wait_until 5 '! ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port still open after CLILISTEN -1"
out=$(adm -m 143 -c -1 -f 1 -w 1 -W 2000)
wait_until 10 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port not reopened: $out"
alive "$KPID" || fail "the handler ended"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
