#!/usr/bin/env bash
# The loop watches descriptors above 1023: with more than a thousand descriptors already open in
# the manager, a handler still registers, answers pings and leaves in order.
TEST_NAME="peers on descriptors above 1023"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

ulimit -n 4096 2>/dev/null || { echo "SKIP: $TEST_NAME: cannot raise the descriptor limit"; exit 77; }
make_config -j 1 -c 1
# The manager inherits these, so every descriptor it accepts lies above them.
for fd in 3 4 5 6 7 8 9; do eval "exec $fd</dev/null"; done
for _ in $(seq 1 1100); do exec {fd}</dev/null; done
start_mox
for fd in $(seq 3 1200); do eval "exec $fd<&-" 2>/dev/null; done
[ "$(ls /proc/"$MOXPID"/fd | wc -l)" -gt 1100 ] || fail "the manager does not hold the extra descriptors"

spawn "$T/bin/kiv"
wait_until 10 '[ $(registrations kiv) -ge 1 ]' || fail "stub handler did not register"
pid=$(last_pid kiv)
high=$(ls -l /proc/"$MOXPID"/fd | awk '/socket:/ {print $9}' | sort -n | tail -1)
[ "${high:-0}" -gt 1023 ] || fail "no peer descriptor above 1023 (highest $high)"
wait_until 10 "grep -q '^kiv $pid nping$' \"\$STUB_LOG\"" || fail "no ping exchanged on a high descriptor"

: > "$T/down.log"
STUB_LOG=$T/down.log timeout 60 "$STUBS/stub_down" -s 0 || fail "shutdown stub failed"
grep -q "msgtype=1108 rcode=-1" "$T/down.log" || fail "DOWN not completed: $(cat "$T/down.log")"
reap_mox "manager still running"
[ "$rc" -eq 0 ] || fail "exit status $rc"
echo "PASS: $TEST_NAME"
