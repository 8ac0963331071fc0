#!/usr/bin/env bash
# The peer table takes descriptors up to 16,383: a connection accepted on a higher descriptor is
# closed at once with MOX-00106, and the manager goes on.
TEST_NAME="connection above the descriptor table is refused"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

ulimit -n 17000 2>/dev/null || { echo "SKIP: $TEST_NAME: cannot raise the descriptor limit"; exit 77; }
make_config -j 1
for fd in 3 4 5 6 7 8 9; do eval "exec $fd</dev/null"; done
while :; do
  exec {fd}</dev/null
  [ "$fd" -ge 16390 ] && break
done
start_mox
for fd in $(seq 3 16400); do eval "exec $fd<&-" 2>/dev/null; done

: > "$T/one.log"
STUB_LOG=$T/one.log timeout 20 "$STUBS/stub_adm" -o -r 2
grep -q "noreply" "$T/one.log" || fail "a connection on a descriptor above 16383 was served: $(cat "$T/one.log")"
wait_until 10 '[ $(count_code "MOX-00106\] Cannot add tproc connection to the table. Too many open file descriptors. fd=[0-9]*, setsize=16384") -ge 1 ]' ||
  fail "no MOX-00106"
kill -0 "$MOXPID" || fail "manager ended"
echo "PASS: $TEST_NAME"
