#!/usr/bin/env bash
# Helper threads of a two-handler node: each handler starts its workers before it signals the end
# of its start-up, and each fills only its own thread rows (handler k's first row is k x R): id 0
# is the access-log thread's (on by default), the workers are idle and named.
TEST_NAME="handler helper threads"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

node_config 2
node_start
start_kiv
start_kiv
K0=${KIV_PIDS[0]}
K1=${KIV_PIDS[1]}

for k in 0 1; do
  [ "$(peek kivthread $k 0)" = "0 1 ACCESSLOG" ] || fail "handler $k row 0: $(peek kivthread $k 0)"
  [ "$(peek kivthread $k 1)" = "1 1 WORKER001" ] || fail "handler $k row 1: $(peek kivthread $k 1)"
  [ "$(peek kivthread $k 2)" = "2 1 WORKER002" ] || fail "handler $k row 2: $(peek kivthread $k 2)"
done
# One loop thread and two workers each (the fixture's node has no sendfile threshold).
for p in "$K0" "$K1"; do
  n=$(awk '/^Threads:/ {print $2}' "/proc/$p/status")
  [ "$n" -ge 3 ] || fail "handler $p runs $n threads, want the loop and two workers"
done

node_down
wait_until 20 "! alive $K0 && ! alive $K1" || fail "handlers still running after DOWN"
node_check_clean
echo "PASS: $TEST_NAME"
