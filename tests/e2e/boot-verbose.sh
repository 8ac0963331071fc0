#!/usr/bin/env bash
# In verbose mode the boot tool stays registered with the manager after the boot; when the
# manager closes the connection (the node was stopped) it runs "halst -i -n <node>" and ends.
TEST_NAME="verbose boot"
BOOT_ENV=${BOOT_ENV:-$OV_SOURCE_DIR/tests/e2e/lib/boot_env.bash}
source "$BOOT_ENV"

write_node 1
( env "$(export_marker)" timeout 90 "$STENK" -V > "$T/boot.out" 2> "$T/boot.err" < /dev/null; echo $? > "$T/boot.rc" ) &
wait_until 30 'grep -q "^Starting SVR" "$T/boot.out"' || tool_fail boot "the verbose boot did not reach the servers"
grep -qx "Booting Orvane on node (node1) \[verbose mode\]" "$T/boot.out" || tool_fail boot "no verbose line"
# The tool registers again and stays.
sleep 1
[ -e "$T/boot.rc" ] && tool_fail boot "the verbose boot tool ended while the node runs"
MOXP=$(mox_pid)

run_tool down "$HALST" -z
[ "$rc" = 0 ] && grep -q "HALST: Orvane is down" "$T/down.out" || tool_fail down "halst -z"
wait_until 30 '[ -e "$T/boot.rc" ]' || fail "the verbose boot tool did not end with the node"
[ "$(cat "$T/boot.rc")" = 0 ] || tool_fail boot "verbose boot tool status $(cat "$T/boot.rc")"
grep -q "^Starting DOWN(halst) at " "$T/boot.out" || tool_fail boot "the shutdown tool was not run at the end"
wait_until 15 'grep -q "HALST for node(node1) is starting" "$T/boot.err"' || tool_fail boot "halst was not run for node1"
wait_until 15 '! kill -0 $MOXP 2>/dev/null' || fail "manager still running"
echo "PASS: $TEST_NAME"
