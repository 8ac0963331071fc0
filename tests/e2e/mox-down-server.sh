#!/usr/bin/env bash
# DOWN of one server or group: only the processes asked for are told, highest slot first; each
# answers one 1108 as it leaves and the last leads to 1108 with rcode -1; nothing is restarted
# and the node goes on.
TEST_NAME="DOWN of a server and of a server group"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

make_config -j 1 -S 0
start_mox
spawn "$STUBS/stub_svr" -s websvr -g 0
wait_until 10 '[ $(registrations svr) -ge 1 ]' || fail "first server process did not register"
spawn "$STUBS/stub_svr" -s websvr -g 0
wait_until 10 '[ $(registrations svr) -ge 2 ]' || fail "second server process did not register"
low=$(grep "^svr .* cd=0 " "$STUB_LOG" | awk '{print $2}')
high=$(grep "^svr .* cd=1 " "$STUB_LOG" | awk '{print $2}')

# Each row: scope|data|count|immediate|expected replies.
while IFS='|' read -r scope data count immed expect; do
  : > "$T/down.log"
  STUB_LOG=$T/down.log timeout 30 "$STUBS/stub_down" -s "$scope" -x "$data" -c "$count" -i "$immed" || fail "shutdown stub failed"
  replies=$(grep -o "msgtype=[0-9]* rcode=[-0-9]* name=[a-z]* cd=[0-9]* flags=[0-9]*" "$T/down.log" | tr '\n' ';')
  [ "$replies" = "$expect" ] || fail "DOWN scope $scope data $data count $count: $replies"
done <<'CASES'
1|0|1|0|msgtype=1108 rcode=4 name=websvr cd=0 flags=1;msgtype=1108 rcode=-1 name= cd=0 flags=0;
3|0|0|0|msgtype=1108 rcode=4 name=websvr cd=0 flags=0;msgtype=1108 rcode=-1 name= cd=0 flags=0;
2|0|0|1|msgtype=1108 rcode=-1 name= cd=0 flags=0;
CASES
grep -q "^svr $high down$" "$STUB_LOG" || fail "highest slot not stopped first"
grep -q "^svr $low down$" "$STUB_LOG" || fail "group DOWN did not stop the remaining process"
holds 2 '[ $(registrations svr) = 2 ]' || fail "a stopped server process was restarted"
kill -0 "$MOXPID" || fail "manager ended after a partial DOWN"
[ "$(segments_left)" = 4 ] || fail "segments removed after a partial DOWN"
echo "PASS: $TEST_NAME"
