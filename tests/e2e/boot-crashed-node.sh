#!/usr/bin/env bash
# After every process of a node was killed with SIGKILL, the next boot clears what the crashed
# run left (its segments, its PID file, a process of it still alive) and boots the node afresh.
TEST_NAME="boot after a crash"
BOOT_ENV=${BOOT_ENV:-$OV_SOURCE_DIR/tests/e2e/lib/boot_env.bash}
source "$BOOT_ENV"

write_node 1
run_tool boot "$STENK"
[ "$rc" = 0 ] || tool_fail boot "first boot"
old_ids=$(for i in 0 1 2 3; do seg_id $((KEY + i)); done | tr '\n' ' ')
[ "$(segments_left)" = 4 ] || fail "the first run has not four segments"
# One process of the run stays alive through the crash: the server lingers after its manager
# went, the others are killed. (A stopped process would not do: once its process group is
# orphaned the kernel sends it SIGHUP, which ends it.)
touch "$STUB_CTL/linger_after_eof"
wait_until 10 '[ -n "$(grep "^svr [0-9]* reply" "$STUB_LOG")" ]' || fail "the server did not register"
SVRP=$(grep "^svr [0-9]* reply" "$STUB_LOG" | head -1 | awk '{print $2}')
# The manager goes first: left alive while its children die, it would end the rest of its node
# (the server among them) itself, and the crash would not be the one staged here.
for p in $(tool_pids); do [ "$(cat "/proc/$p/comm" 2>/dev/null)" = mox ] && kill -9 "$p"; done
wait_until 10 '! tool_pids | while read -r p; do [ "$(cat "/proc/$p/comm" 2>/dev/null)" = mox ] && echo "$p"; done | grep -q .' ||
  fail "the manager survived SIGKILL"
for p in $(tool_pids); do [ "$p" != "$SVRP" ] && kill -9 "$p"; done
wait_until 10 '[ "$(tool_pids)" = "$SVRP" ]' || fail "processes of the node survived SIGKILL: $(tool_pids)"
[ -e "$T/path/orvane.pid" ] || fail "the crashed run left no PID file"
rm -f "$STUB_CTL/linger_after_eof"

run_tool again "$STENK"
[ "$rc" = 0 ] || tool_fail again "boot after the crash"
wait_until 10 '! alive $SVRP' || fail "the live process of the crashed run was not killed"
new_ids=$(for i in 0 1 2 3; do seg_id $((KEY + i)); done | tr '\n' ' ')
[ "$(segments_left)" = 4 ] || fail "the new run has not four segments"
for id in $old_ids; do
  case " $new_ids " in *" $id "*) fail "segment $id of the crashed run is still there" ;; esac
done

run_tool down "$HALST" -z
[ "$rc" = 0 ] && grep -q "HALST: Orvane is down" "$T/down.out" || tool_fail down "halst after the second boot"
wait_until 15 '[ "$(segments_left)" = 0 ]' || fail "segments left"
echo "PASS: $TEST_NAME"
