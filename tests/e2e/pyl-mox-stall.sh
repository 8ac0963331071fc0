#!/usr/bin/env bash
# The listener's log lines travel to the manager as whole frames on a blocking link: while the
# manager stops reading for a few seconds and the listener keeps logging, no frame is torn; the
# manager reads every line once it runs again and still talks to the listener.
TEST_NAME="listener log frames survive a stalled manager"
MOX_ENV=$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash
source "$OV_SOURCE_DIR/tests/e2e/lib/pyl_env.bash"

simple_node 1
spawn_kiv
P=$(pyl_pid)
kill -STOP "$MOXPID"
# Each ignored signal is one log line; paced so that each is seen, enough of them to fill the
# link while the manager sleeps (the listener then waits in its write).
python3 -c 'import os, signal, sys, time
for _ in range(3000):
    os.kill(int(sys.argv[1]), signal.SIGUSR2)
    time.sleep(0.0005)' "$P"
# The listener now waits in write(2) (syscall 1) with a frame it has not finished.
[ "$(awk '{print $1}' "/proc/$P/syscall")" = 1 ] || fail "the listener is not waiting in its write: $(cat "/proc/$P/syscall")"
kill -CONT "$MOXPID"
# The manager has caught up once the listener is out of its write, nothing waits unread on the
# manager's links and its count of lines stands still from one look to the next.
ignored() { count_node "PYL-00003\] Caught signal 12. Ignored."; }
caught_up() {
  local n was=${SEEN:-}
  n=$(ignored)
  SEEN=$n
  [ "$(awk '{print $1}' "/proc/$P/syscall")" != 1 ] && [ "$n" = "$was" ] &&
    ! ss -Hxp | awk -v p="pid=$MOXPID," 'index($0, p) && $3 > 0 {f = 1} END {exit !f}'
}
wait_until 20 caught_up || fail "the manager did not catch up with the listener: $(ignored) lines"
n1=$(ignored)
[ "$n1" -ge 100 ] || fail "only $n1 lines reached the manager"
kill -USR2 "$P"
wait_until 10 '[ $(ignored) -gt $n1 ]' || fail "no line after the stall"
bad=$(mox_lines | grep -c "MOX-00088\|COM-00142\|COM-00140" || true)
[ "$bad" = 0 ] || fail "the manager saw a broken frame from the listener"
kill -0 "$P" || fail "listener ended"
out=$("$STUBS/stub_admcmd" -m 143 -a 1 -c -1 -f 1 -W 5000)
echo "$out" | grep -q "^answer msgtype=1143 " || fail "listener not answering after the stall: $out"
connect_many 1 "$NODEP" 0 | grep -q "^kiv=0" || fail "no hand-off after the stall"
echo "PASS: $TEST_NAME"
