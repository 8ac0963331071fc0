#!/usr/bin/env bash
# A handler that ends before its ready signal fails the boot with its exit status, and the boot
# tool runs "halst -i -n <node>", which stops what was started. A manager that cannot start ends
# the boot without a shutdown.
TEST_NAME="boot with a failing start"
BOOT_ENV=${BOOT_ENV:-$OV_SOURCE_DIR/tests/e2e/lib/boot_env.bash}
source "$BOOT_ENV"

write_node 1
echo 3 > "$STUB_CTL/exit_kiv"
run_tool boot "$STENK"
[ "$rc" = 1 ] || tool_fail boot "a failed handler start must fail the boot"
grep -qx "\[BOOT-00010\] Failed to start process ($T/bin/kiv). exec failed. status=3" "$T/boot.out" ||
  tool_fail boot "no BOOT-00010 with the handler's status"
grep -q "^Starting DOWN(halst) at " "$T/boot.out" || tool_fail boot "the shutdown tool was not started"
grep -q "^Starting SVR" "$T/boot.out" && tool_fail boot "servers started after a failed boot"
# halst writes to the boot tool's standard error, and stops the manager and the listener.
wait_until 30 'grep -q "HALST: Orvane is down" "$T/boot.err"' || tool_fail boot "halst did not stop the node"
grep -q "^HALST for node(node1) is starting: $" "$T/boot.err" || tool_fail boot "halst was not run for node1"
grep -q "HALST: PYL downed" "$T/boot.err" || tool_fail boot "the listener was not stopped"
wait_until 15 '[ "$(segments_left)" = 0 ]' || fail "segments left after the shutdown"
rm -f "$STUB_CTL/exit_kiv"

# A manager program that is missing: BOOT-00010 from the child, nothing else started or stopped.
rm "$T/bin/mox"
run_tool nomox "$STENK"
[ "$rc" = 1 ] || tool_fail nomox "a missing manager must fail the boot"
grep -q "^\[BOOT-00010\] Failed to start process ($T/bin/mox). exec failed. status=1$" "$T/nomox.out" ||
  tool_fail nomox "no BOOT-00010 for the manager"
grep -q "Starting PYL\|Starting DOWN" "$T/nomox.out" && tool_fail nomox "the boot went on without a manager"
grep -q "^\[BOOT-00010\] Failed to start process ($T/bin/mox). exec failed.$" "$T/nomox.err" ||
  tool_fail nomox "the child did not report the failed exec"
echo "PASS: $TEST_NAME"
