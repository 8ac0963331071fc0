#!/usr/bin/env bash
# The fixture's clean-up ends every job the test started, even one that no longer carries the
# test's mark in its environment (php-fpm writes over its own): a failing test ends at once instead
# of waiting on that job until the outer time-out.
TEST_NAME="fixture clean-up"
source "$OV_SOURCE_DIR/tests/e2e/lib/fixture.bash"

# A test that starts such a job and then fails; its job writes its pid, then sleeps.
cat > "$T/failing.sh" << 'INNER'
source "$OV_SOURCE_DIR/tests/e2e/lib/fixture.bash"
env -u OV_E2E_MARK bash -c 'echo $$ > "$1"; exec sleep 600' _ "$PIDFILE" &
wait_until 10 '[ -s "$PIDFILE" ]' || exit 3
exit 1
INNER

PIDFILE=$T/job.pid timeout 60 bash "$T/failing.sh"
rc=$?
[ $rc = 124 ] && fail "the failing test's clean-up waited on its unmarked job until the time-out"
[ $rc = 1 ] || fail "the failing test ended with $rc, not its own 1"
job=$(cat "$T/job.pid")
wait_until 5 '! kill -0 "$job" 2> /dev/null' || { kill -9 "$job"; fail "the unmarked job $job outlived its test"; }
echo "PASS: $TEST_NAME"
