#!/usr/bin/env bash
# A boot tool attached in verbose mode holds the node: interrupting it shuts the whole node down
# (servers, listener, handlers, manager), leaving no segment behind.
TEST_NAME="verbose boot interrupted"
BOOT_ENV=${BOOT_ENV:-$OV_SOURCE_DIR/tests/e2e/lib/boot_env.bash}
source "$BOOT_ENV"

write_node 1
env "$(export_marker)" timeout 90 "$STENK" -V > "$T/boot.out" 2> "$T/boot.err" < /dev/null &
BOOTP=$!
wait_until 30 'grep -q "^Starting SVR" "$T/boot.out"' || tool_fail boot "the verbose boot did not reach the servers"
MOXP=$(mox_pid)
[ -n "$MOXP" ] || fail "no manager in the PID file"
# After the servers the tool connects to the manager again and stays registered.
SP=$(pgrep -P "$BOOTP" stenk)
[ -n "$SP" ] || fail "no boot tool process"
wait_until 15 'ss -xp 2>/dev/null | grep -q "\"stenk\",pid=$SP,"' || fail "the verbose boot tool did not attach"
sleep 1
alive "$MOXP" || fail "the node ended before the interrupt"

# timeout forwards the interrupt to the boot tool.
kill -INT "$BOOTP"
wait_until 30 '! alive "$MOXP"' || fail "the node did not shut down when the verbose boot tool went"
wait_until 15 '[ "$(segments_left)" = 0 ]' || fail "segments left after the shutdown"
wait_until 15 '[ -z "$(tool_pids)" ]' || fail "processes of the node left: $(tool_pids)"
echo "PASS: $TEST_NAME"
