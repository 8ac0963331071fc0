#!/usr/bin/env bash
# Commands fanned out to the handlers: QPURGE answers once with the sum of the purged requests,
# DISCON goes to one handler by its place in the table and its answer comes back, SUSPEND of a
# server waits for every handler, CLILISTEN answers for the listener and each handler, and the
# commands answered at once report whether anybody was told.
TEST_NAME="administration commands fanned out to the handlers"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

make_config -j 2 -S 0
start_mox
# The handlers start one after the other: the manager numbers them in the order they register but
# counts DISCON's handler in the order they connected, and two started together may register in
# the other order, which would send "handler 1" to the one that was told it is handler 0.
spawn "$T/bin/kiv"
wait_until 10 '[ $(registrations kiv) -ge 1 ]' || fail "first stub handler did not register"
spawn "$T/bin/kiv"
spawn "$STUBS/stub_pyl"
wait_until 10 '[ $(registrations kiv) -ge 2 ] && [ $(registrations pyl) -ge 1 ]' || fail "stubs did not register"

# QPURGE: the handlers purge 3 and 4 requests; one answer with 7.
echo 3 > "$STUB_CTL/qpurge_0"
echo 4 > "$STUB_CTL/qpurge_1"
out=$("$STUBS/stub_admcmd" -m 131 -a 4 -c 0 -w 2 -W 1500)
[ "$(echo "$out" | grep -c '^answer')" = 1 ] || fail "expected one QPURGE answer, got: $out"
echo "$out" | grep -q "^answer msgtype=1131 rcode=0 cd=7 " || fail "QPURGE answer: $out"

# DISCON: handler 1 is asked and its refusal comes back; there is no handler 2.
echo 153 > "$STUB_CTL/discon_err_1"
out=$("$STUBS/stub_admcmd" -m 133 -a 1 -c 12 -f 8)
echo "$out" | grep -q "^answer msgtype=2133 rcode=153 cd=12 " || fail "DISCON to handler 1: $out"
[ "$(grep -c ' msg msgtype=133 rcode=1 cd=12 flags=8$' "$STUB_LOG")" = 1 ] || fail "DISCON did not reach exactly one handler"
second=$(last_pid kiv)
grep -q "^kiv $second msg msgtype=133 " "$STUB_LOG" || fail "DISCON to handler 1 did not reach the second handler to connect"
out=$("$STUBS/stub_admcmd" -m 133 -a 2 -c 12)
echo "$out" | grep -q "^answer msgtype=2133 rcode=113 " || fail "DISCON to a missing third handler: $out"

# SUSPEND of server 0: one answer, after both handlers.
out=$("$STUBS/stub_admcmd" -m 124 -a 4 -c 0 -w 2 -W 1500)
[ "$(echo "$out" | grep -c '^answer')" = 1 ] || fail "expected one SUSPEND answer, got: $out"
echo "$out" | grep -q "^answer msgtype=1124 rcode=4 cd=0 " || fail "SUSPEND answer: $out"
[ "$(grep -c ' msg msgtype=124 rcode=4 cd=0 ' "$STUB_LOG")" = 2 ] || fail "SUSPEND not told to both handlers"
out=$("$STUBS/stub_admcmd" -m 125 -a 4 -c 0)
echo "$out" | grep -q "^answer msgtype=1125 rcode=4 cd=0 " || fail "RESUME answer: $out"

# CLILISTEN: the listener and both handlers answer, each answer is passed on.
out=$("$STUBS/stub_admcmd" -m 143 -f 0 -w 3 -W 1500)
[ "$(echo "$out" | grep -c '^answer msgtype=1143 ')" = 3 ] || fail "CLILISTEN answers: $out"

# Answered at once: told somebody, or nobody to tell.
while IFS='|' read -r opts expect; do
  # shellcheck disable=SC2086 # holds several options, split on purpose
  out=$("$STUBS/stub_admcmd" $opts)
  echo "$out" | grep -q "^answer msgtype=$expect " || fail "$opts: expected $expect, got: $out"
done <<'CASES'
-m 144 -f 0|1144
-m 370 -f 1|1370
-m 145|2145
-m 160 -a -1 -c 4|1160
-m 160 -a 0 -c 7|2160
-m 160 -a 0 -c 2|2160
CASES

kill -0 "$MOXPID" || fail "manager ended"
[ "$(count_code MOX-00089)" = 0 ] || fail "an administration message was reported as unexpected"
echo "PASS: $TEST_NAME"
