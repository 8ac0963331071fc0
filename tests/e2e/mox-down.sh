#!/usr/bin/env bash
# Ordered shutdown of the whole node (DOWN scope 0): the server processes are told first, then
# the listener, then the handlers, one 1108 per process, then 1108 with rcode 0 and 1108 with rcode -1; the manager
# removes the segments, its socket and the PID file and exits 0. DOWN scopes with indexes out of
# range stop nothing.
TEST_NAME="DOWN of the whole node"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

make_config -j 2 -S 0
start_mox
spawn "$STUBS/stub_svr" -s websvr -g 0
spawn "$STUBS/stub_pyl"
spawn "$T/bin/kiv"
spawn "$T/bin/kiv"
wait_until 10 '[ $(registrations pyl) -ge 1 ] && [ $(registrations kiv) -ge 2 ] && [ $(registrations svr) -ge 1 ]' ||
  fail "stubs did not register"

# Indexes a peer sends are checked: each row is scope|data word|expected reply.
while IFS='|' read -r scope data expect; do
  : > "$T/one.log"
  STUB_LOG=$T/one.log timeout 20 "$STUBS/stub_down" -s "$scope" -x "$data"
  grep -q "^down [0-9]* msgtype=$expect" "$T/one.log" || fail "DOWN scope $scope data $data: $(cat "$T/one.log")"
done <<'CASES'
1|99999|2108 rcode=151
1|-7|2108 rcode=151
2|99999|2108 rcode=151
3|-1|2108 rcode=151
7|99999|2108 rcode=151
7|-3|2108 rcode=151
CASES
[ "$(registrations kiv)" = 2 ] && grep -q "^kiv .* down$" "$STUB_LOG" && fail "a refused DOWN stopped a handler"

: > "$T/down.log"
STUB_LOG=$T/down.log timeout 60 "$STUBS/stub_down" -s 0 || fail "shutdown stub failed"
replies=$(grep -o "msgtype=[0-9]* rcode=[-0-9]* name=[A-Za-z]*" "$T/down.log" | tr '\n' ';')
expected="msgtype=1108 rcode=4 name=websvr;msgtype=1108 rcode=1 name=PYL;msgtype=1108 rcode=2 name=KIV;msgtype=1108 rcode=2 name=KIV;msgtype=1108 rcode=0 name=;msgtype=1108 rcode=-1 name=;"
[ "$replies" = "$expected" ] || fail "replies: $replies"
# The server process left before the listener was told, the listener before any handler was told.
svr_left=$(grep -n "^svr .* leaving" "$STUB_LOG" | head -1 | cut -d: -f1)
pyl_told=$(grep -n "^pyl .* down$" "$STUB_LOG" | head -1 | cut -d: -f1)
[ -n "$svr_left" ] && [ -n "$pyl_told" ] && [ "$svr_left" -lt "$pyl_told" ] || fail "listener told before the server process left"
first_kiv_down=$(grep -n "^kiv .* down$" "$STUB_LOG" | head -1 | cut -d: -f1)
pyl_left=$(grep -n "^pyl .* leaving" "$STUB_LOG" | head -1 | cut -d: -f1)
[ -n "$pyl_left" ] && [ -n "$first_kiv_down" ] && [ "$pyl_left" -lt "$first_kiv_down" ] || fail "handlers told before the listener left"

reap_mox "manager still running after DOWN"
[ "$rc" -eq 0 ] || fail "manager exit status $rc"
[ "$(segments_left)" = 0 ] || fail "segments left after an orderly end"
[ -e "$T/path/moxd" ] && fail "moxd left after an orderly end"
[ -e "$T/path/orvane.pid" ] && fail "orvane.pid left after an orderly end"
mox_lines | grep -q "\[MOX-00005\] Orvane on node (node1) shut down." || fail "no MOX-00005"
echo "PASS: $TEST_NAME"
