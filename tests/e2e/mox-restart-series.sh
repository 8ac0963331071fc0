#!/usr/bin/env bash
# A handler that dies without unregistering is restarted (MOX-00125) with the manager's options;
# in a fast series it is restarted 20 times and then left down; a quiet pause of more than 9
# seconds starts a new series.
TEST_NAME="handler restart series stops after 20"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

make_config -j 1
start_mox
spawn "$T/bin/kiv"
wait_until 10 '[ $(registrations kiv) -ge 1 ]' || fail "stub handler did not register"

# One restart, then a pause longer than the series gap: the next death counts from 1 again.
kill -9 "$(last_pid kiv)"
wait_until 8 '[ $(registrations kiv) -ge 2 ]' || fail "no new handler after the first kill"
sleep 10.5  # the pause under test, not a wait for something to happen

for n in $(seq 1 20); do
  kill -9 "$(last_pid kiv)"
  wait_until 8 "[ \$(registrations kiv) -ge $((n + 2)) ]" || fail "no new handler after kill $n"
  wait_until 5 "[ \$(count_code MOX-00125) -ge $((n + 1)) ]" || fail "no MOX-00125 for restart $n"
done
[ "$(count_code 'Restarted 1 time(s)')" = 2 ] || fail "a pause of 10 seconds did not start a new series"
mox_lines | grep -q "\[MOX-00125\] Restarting Orvane process KIV (kiv:0). Restarted 20 time(s)." ||
  fail "twentieth restart not announced as such"

# The restarted handler got the manager's system id and the KIV logger level.
pid=$(last_pid kiv)
args=$(tr '\0' ' ' < "/proc/$pid/cmdline")
echo "$args" | grep -q -- "^kiv -I testdom_$$ -l 0x" || fail "restarted handler's arguments: $args"

# The twenty-first death within the series is final: once the manager has seen the connection
# end, no restart was announced.
closes=$(count_code 'MOX-00111.*tproc=KIV')
kill -9 "$pid"
wait_until 10 "[ \$(count_code 'MOX-00111.*tproc=KIV') -gt $closes ]" || fail "the manager did not see the handler end"
[ "$(registrations kiv)" = 22 ] || fail "handler restarted beyond the limit"
[ "$(count_code MOX-00125)" = 21 ] || fail "more than 20 restarts announced in the series"
kill -0 "$MOXPID" || fail "manager ended"
echo "PASS: $TEST_NAME"
