#!/usr/bin/env bash
# A process told to go down that does not leave within 15 seconds is reported (MOX-00138),
# killed and answered for; the shutdown then goes on to the next phase.
TEST_NAME="DOWN waits 15 seconds for a process, then kills it"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

make_config -j 1
start_mox
touch "$STUB_CTL/pyl_ignore_down"
spawn "$STUBS/stub_pyl"
spawn "$T/bin/kiv"
wait_until 10 '[ $(registrations pyl) -ge 1 ] && [ $(registrations kiv) -ge 1 ]' || fail "stubs did not register"
pyl=$(last_pid pyl)

: > "$T/down.log"
start=$(date +%s)
STUB_LOG=$T/down.log timeout 60 "$STUBS/stub_down" -s 0 || fail "shutdown stub failed"
took=$(( $(date +%s) - start ))
[ $took -ge 14 ] && [ $took -le 30 ] || fail "shutdown took $took s, expected about 15"
mox_lines | grep -q "\[MOX-00138\] Down wait time expired. Orvane tproc process has not responded to the down request in time. name=PYL" ||
  fail "no MOX-00138 for the listener"
grep -q "^kiv .* down$" "$STUB_LOG" || fail "handler never told to go down"
replies=$(grep -o "msgtype=[0-9]* rcode=[-0-9]* name=[A-Z]*" "$T/down.log" | tr '\n' ';')
expected="msgtype=1108 rcode=1 name=PYL;msgtype=1108 rcode=2 name=KIV;msgtype=1108 rcode=0 name=;msgtype=1108 rcode=-1 name=;"
[ "$replies" = "$expected" ] || fail "replies: $replies"
wait_until 5 '! alive $pyl' || fail "silent listener not killed"
reap_mox "manager still running"
[ "$rc" -eq 0 ] || fail "exit status $rc"
echo "PASS: $TEST_NAME"
