#!/usr/bin/env bash
# SET writes a field of segment 1: a server's MaxProc only up to the configured value,
# FlowControl 0 as 50, Options 3 toggling BlockListen and telling the listener each time; an
# unknown section or field and a record index outside the table are refused. The listener's answer
# for a client that has left is dropped quietly; one naming a slot no client held is reported.
TEST_NAME="administration SET of segment-1 fields"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

make_config -j 1 -S 0
start_mox
spawn "$T/bin/kiv"
spawn "$STUBS/stub_pyl"
wait_until 10 '[ $(registrations kiv) -ge 1 ] && [ $(registrations pyl) -ge 1 ]' || fail "stubs did not register"

# Each row: SET options (section -a, record -c, value -f, field -e), expected answer, and what
# server 0 shows afterwards.
while IFS='|' read -r opts expect shows; do
  # shellcheck disable=SC2086 # holds several options, split on purpose
  out=$("$STUBS/stub_admcmd" -m 130 $opts -q)
  echo "$out" | grep -q "^answer msgtype=$expect " || fail "SET $opts: expected $expect, got: $out"
  [ -z "$shows" ] || echo "$out" | grep -q "^svr0 .*$shows" || fail "SET $opts: server 0 should show '$shows': $out"
done <<'CASES'
-a 4 -c 0 -e 5 -f 3|2130|maxproc=2 
-a 4 -c 0 -e 5 -f 1|1130|maxproc=1 
-a 4 -c 0 -e 13 -f 0|1130|flow_control=50 
-a 4 -c 0 -e 13 -f 20|1130|flow_control=20 
-a 4 -c 1 -e 13 -f 0|2130|flow_control=20 
-a 4 -c 0 -e 99 -f 0|2130|
-a 6 -c 0 -e 1 -f 0|2130|
-a 4 -c 0 -e 22 -f 3|1130|options=4 
-a 4 -c 0 -e 22 -f 3|1130|options=0 
CASES

# The listener was told of both BlockListen changes, set then cleared, and answered both.
wait_until 10 '[ $(grep -c "^pyl .* answered msgtype=1167 " "$STUB_LOG") -ge 2 ]' || fail "listener not told of BlockListen"
grep " msg msgtype=167 " "$STUB_LOG" | awk '{print $5}' | tr '\n' ' ' | grep -q "^rcode=1 rcode=0 $" ||
  fail "BLOCKLISTEN values: $(grep ' msg msgtype=167 ' "$STUB_LOG")"
[ "$(count_code MOX-00023)" = 1 ] || fail "MaxProc refusal not logged once"

# The listener's answer to a client that has left is dropped quietly; one naming a slot no
# administration client held is reported. Both travel on the listener's one connection, in that
# order, so once the second is reported the manager has read the first.
mox_fds() { ls "/proc/$MOXPID/fd" | wc -l; }
fds=$(mox_fds)
touch "$STUB_CTL/pyl_hold_answers"
out=$("$STUBS/stub_admcmd" -m 130 -a 4 -c 0 -e 22 -f 3 -q)
echo "$out" | grep -q "^svr0 .*options=4 " || fail "BlockListen not set again: $out"
wait_until 10 '[ $(grep -c " msg msgtype=167 " "$STUB_LOG") -ge 3 ]' || fail "listener not told of the third change"
wait_until 10 '[ $(mox_fds) -le $fds ]' || fail "the manager kept the departed client's connection"
rm "$STUB_CTL/pyl_hold_answers"
wait_until 10 '[ $(grep -c "^pyl .* answered msgtype=1167 " "$STUB_LOG") -ge 3 ]' || fail "held answer not sent"
# A slot beyond every connection of this test.
echo 15 > "$STUB_CTL/pyl_answer_clid"
"$STUBS/stub_admcmd" -m 130 -a 4 -c 0 -e 22 -f 3 -q > /dev/null
wait_until 10 '[ $(count_code MOX-00152) -ge 1 ]' || fail "an answer naming a slot no client held was not reported"
[ "$(count_code MOX-00152)" = 1 ] || fail "the answer for the client that left was reported as misrouted"
count_code 'MOX-00152.*Invalid tproci (15)' | grep -qx 1 || fail "MOX-00152 does not name the stray slot"
[ "$(grep -c ' msg msgtype=130 ' "$STUB_LOG")" = 0 ] || fail "a server setting was passed to the handlers"

kill -0 "$MOXPID" || fail "manager ended"
echo "PASS: $TEST_NAME"
