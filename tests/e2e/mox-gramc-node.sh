#!/usr/bin/env bash
# The manager runs a node compiled by gramc: four segments under the configured ShmKey, a
# handler registers with the size of segment 1, and DOWN ends the node cleanly.
TEST_NAME="manager runs a node compiled by gramc"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

GRAMC=$B/admin/cfl/gramc
[ -x "$GRAMC" ] || fail "gramc is not built"
pick_key small || fail "no free ShmKey range"
cat > "$T/config/orvane.m" <<CFG
*DOMAIN
testdom     DomainID = 0,
            NKivChkTime = 5

*NODE
node1       NodeName = "$(hostname | cut -d. -f1)",
            OrvaneDir = "$T",
            DocRoot = "$T/docs",
            AppDir = "$T/appbin",
            PathDir = "$T/path",
            ShmKey = $KEY,
            Kiv = 1,
            Listen = "127.0.0.1:1"

*KIV_THREAD
node1       WorkerThreads = 2
CFG
( cd "$T/config" && ORVANEDIR=$T "$GRAMC" -i orvane.m -o ovconfig > "$T/gramc.out" 2>&1 )
[ -s "$ORVANE_CONFIG" ] || fail "gramc did not compile the node: $(cat "$T/gramc.out")"

start_mox
for i in 0 1 2 3; do
  [ -n "$(seg_bytes $((KEY + i)))" ] || fail "segment $((i + 1)) missing"
done
spawn "$T/bin/kiv"
wait_until 10 '[ $(registrations kiv) -ge 1 ]' || fail "stub handler did not register"
grep -q "^kiv .* reply msgtype=1101 rcode=0 etc=$KEY .* txclii=$(seg_bytes "$KEY") cd=0 " "$STUB_LOG" ||
  fail "handler reply: $(grep '^kiv' "$STUB_LOG")"

: > "$T/down.log"
STUB_LOG=$T/down.log timeout 60 "$STUBS/stub_down" -s 0 || fail "shutdown stub failed"
grep -q "msgtype=1108 rcode=-1" "$T/down.log" || fail "DOWN not completed: $(cat "$T/down.log")"
reap_mox "manager still running"
[ "$rc" -eq 0 ] || fail "exit status $rc"
[ "$(segments_left)" = 0 ] || fail "segments left"
echo "PASS: $TEST_NAME"
