#!/usr/bin/env bash
# An immediate DOWN of the whole node kills every process at once instead of waiting for it,
# answers one 1108 per process, then rcode 0 and -1, restarts nothing and ends the manager with 0.
TEST_NAME="immediate DOWN of the whole node"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

make_config -j 1
start_mox
spawn "$STUBS/stub_pyl"
spawn "$T/bin/kiv"
wait_until 10 '[ $(registrations pyl) -ge 1 ] && [ $(registrations kiv) -ge 1 ]' || fail "stubs did not register"
pyl=$(last_pid pyl)
kiv=$(last_pid kiv)

: > "$T/down.log"
STUB_LOG=$T/down.log timeout 30 "$STUBS/stub_down" -s 0 -i 1 || fail "shutdown stub failed"
replies=$(grep -o "msgtype=[0-9]* rcode=[-0-9]* name=[A-Z]*" "$T/down.log" | tr '\n' ';')
expected="msgtype=1108 rcode=1 name=PYL;msgtype=1108 rcode=2 name=KIV;msgtype=1108 rcode=0 name=;msgtype=1108 rcode=-1 name=;"
[ "$replies" = "$expected" ] || fail "replies: $replies"
reap_mox "manager still running"
[ "$rc" -eq 0 ] || fail "exit status $rc"
wait_until 5 '! alive $pyl && ! alive $kiv' || fail "processes not killed"
grep -q " down$" "$STUB_LOG" && fail "a process was sent DOWN instead of being killed"
[ "$(registrations kiv)" = 1 ] && [ "$(registrations pyl)" = 1 ] || fail "a process was restarted during the shutdown"
[ "$(segments_left)" = 0 ] || fail "segments left"
echo "PASS: $TEST_NAME"
