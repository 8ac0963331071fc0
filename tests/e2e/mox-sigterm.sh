#!/usr/bin/env bash
# SIGTERM ends a running manager with status 1: connections and the socket go, the segments and
# the PID file stay, and the PID file names all four segments so a later clean-up removes them.
TEST_NAME="SIGTERM keeps the segments for a clean-up from the PID file"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

make_config -j 1
start_mox
spawn "$T/bin/kiv"
wait_until 10 '[ $(registrations kiv) -ge 1 ]' || fail "stub handler did not register"
kiv=$(last_pid kiv)

kill -TERM "$MOXPID"
reap_mox "manager did not end on SIGTERM"
[ "$rc" -eq 1 ] || fail "exit status $rc after SIGTERM"
mox_lines | grep -q "\[MOX-00004\] Caught signal. SIGTERM" || fail "no MOX-00004"
[ "$(segments_left)" = 4 ] || fail "$(segments_left) segments left, expected all 4"
[ -e "$T/path/moxd" ] && fail "moxd left after SIGTERM"
[ -s "$T/path/orvane.pid" ] || fail "PID file removed after SIGTERM"
# The handler saw its connection end and was not restarted.
wait_until 10 "grep -q '^kiv $kiv eof' \"\$STUB_LOG\"" || fail "handler connection not closed"
[ "$(registrations kiv)" = 1 ] || fail "a handler was started during the end"

# Clean-up as the boot tool does it: the first record names the segment ids; each is removed only
# while the key still holds that id.
read -r -d '' -a head < <(od -An -t d4 -N 64 "$T/path/orvane.pid")
[ "${head[0]}" = 5439 ] && [ "${head[2]}" = -1 ] || fail "PID file header: ${head[*]}"
ids="${head[3]} ${head[4]} ${head[5]} ${head[6]}"
k=0
for id in $ids; do
  [ "$id" = "$(seg_id $((KEY + k)))" ] || fail "PID file id $id does not match segment $((k + 1))"
  ipcrm -m "$id" || fail "could not remove segment id $id"
  k=$((k + 1))
done
[ "$(segments_left)" = 0 ] || fail "segments left after the clean-up"
echo "PASS: $TEST_NAME"
