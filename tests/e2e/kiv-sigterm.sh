#!/usr/bin/env bash
# SIGTERM ends a handler through its unwind with status 1 and KIV-00118; having not
# unregistered, it is started again by the manager, and the new one takes its row.
TEST_NAME="handler SIGTERM and restart"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

node_config 1
node_start
start_kiv
K0=${KIV_PIDS[0]}
kill -TERM "$K0"
wait_until 10 '! alive $K0' || fail "handler still running after SIGTERM"
wait "$K0"
st=$?
[ $st -eq 1 ] || fail "exit status $st after SIGTERM: $(tail -5 "$T/kiv.out"; kiv_lines | tail -5)"
wait_until 10 'kiv_lines | grep "KIV($K0)" | grep -q "\[KIV-00118\] Caught signal SIGTERM. "' ||
  fail "no KIV-00118"
wait_until 20 'row=$(peek tproc 2); [ "${row%% *}" = 1 ] && [ "${row#* }" != "$K0" ]' ||
  fail "handler not restarted: row 2 is $(peek tproc 2)"
[ -S "$T/path/kivd000" ] || fail "restarted handler has no kivd socket"
node_down
node_check_clean
echo "PASS: $TEST_NAME"
