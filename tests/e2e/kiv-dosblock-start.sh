#!/usr/bin/env bash
# Request-rate blocking is set up at the handler's start: with DOSBlock on and a table size in
# range the handler starts, signals its start-up and ends cleanly on DOWN.
TEST_NAME="handler start-up with request-rate blocking"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

NODE_EXTRA="DOSBlock = Y, DOSBlockTableSize = 52, DOSBlockSiteCount = 3," node_config 1
node_start
start_kiv
K0=${KIV_PIDS[-1]}
alive "$K0" || fail "handler with request-rate blocking on did not start"
kiv_lines | grep -q "KIV-00379" && fail "blocker set-up failed: $(kiv_lines | grep KIV-00379)"
node_down
wait "$K0" || fail "handler with request-rate blocking on did not end cleanly"
grep -q "ERROR: AddressSanitizer\|runtime error" "$T/kiv.out" && fail "sanitizer report: $(cat "$T/kiv.out")"
node_check_clean
echo "PASS: $TEST_NAME"
