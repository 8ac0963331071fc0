#!/usr/bin/env bash
# An immediate stop (halst -i) kills the listener and the handlers without their unwind, so they
# cannot remove their socket files; the manager removes them ("pyld" and each handler's
# "kivd" + index), so that a stopped node leaves its path directory as it found it.
TEST_NAME="an immediate stop leaves no socket file in the path directory"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

node_config 2
node_boot
wait_until 20 '[ -S "$T/path/kivd000" ] && [ -S "$T/path/kivd001" ] && [ -S "$T/path/pyld" ]' ||
  fail "the node's socket files did not appear: $(ls -A "$T/path")"
( cd "$T" && timeout 60 "$T/bin/halst" -i -z > "$T/halt.out" 2>&1 < /dev/null ) ||
  fail "halst -i failed: $(tail -20 "$T/halt.out")"
wait_until 15 '! alive "$MOXPID"' || fail "manager still running after halst -i"
MOXPID=
node_check_clean
left=$(ls -A "$T/path" | grep -E '^(pyld|kivd[0-9]+)$' || true)
[ -z "$left" ] || fail "socket files left in the path directory: $left"
echo "PASS: $TEST_NAME"
