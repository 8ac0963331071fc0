#!/usr/bin/env bash
# A handler whose start-up fails (a request-rate table too large to build) logs KIV-00379 and is
# restarted by the manager over and over; a DOWN in the middle of that series ends the node
# without leaving a restarted handler behind that had not registered yet.
TEST_NAME="DOWN during a handler restart series"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

NODE_EXTRA="DOSBlock = Y, DOSBlockTableSize = 25165843, DOSBlockSiteCount = 3," node_config 1
node_start
( cd "$T" && exec "$T/bin/kiv" -I "testdom_$$" -b $$ >> "$T/kiv.out" 2>&1 ) &
K0=$!
wait_until 10 '! alive $K0' || fail "the handler did not end after its failed start-up"
wait_until 10 '[ "$(kiv_lines | grep -c "KIV-00379.*DOSBlockTableSize = 25165843")" -ge 2 ]' ||
  fail "no restart series of failing handlers: $(kiv_lines | tail -5)"
node_down
wait_until 15 '[ -z "$(run_pids)" ]' ||
  fail "left after DOWN: $(for p in $(run_pids); do tr '\0' ' ' < /proc/"$p"/cmdline; echo; done)"
node_check_clean
echo "PASS: $TEST_NAME"
