#!/usr/bin/env bash
# A real node booted by stenk and stopped by halst, as the later end-to-end tests use it: the
# manager, the listener on the client port and two registered handlers; halst -z ends all of
# them and leaves neither a segment nor a process.
TEST_NAME="node booted by stenk, stopped by halst"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

node_config 2
node_boot
alive "$MOXPID" || fail "manager not running after the boot"
wait_until 20 '[ "$(kiv_pids | wc -l)" = 2 ]' || fail "handlers not registered: $(peek tproc 2); $(peek tproc 3)"
PYLP=$(peek tproc 1)
[ "${PYLP%% *}" = 1 ] || fail "listener not registered: row 1 is $PYLP"
PYLP=${PYLP#* }
wait_until 20 'ss -ltnp "( sport = :$PORT )" | grep -q "pid=$PYLP,"' ||
  fail "the listener does not listen on $PORT: $(ss -ltnp | grep ":$PORT")"
grep -q "^Starting MOX" "$T/boot.out" || fail "no boot lines: $(cat "$T/boot.out")"

node_halt
for w in MOX PYL KIV; do
  grep -q "$w" "$T/halt.out" || fail "halst printed no $w line: $(cat "$T/halt.out")"
done
node_check_clean
echo "PASS: $TEST_NAME"
