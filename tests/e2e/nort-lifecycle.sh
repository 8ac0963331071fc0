#!/usr/bin/env bash
# The life of an application-server process: with MaxRequests 3 the third request is still
# answered and the process is replaced after it; OVDOWN unregisters and ends the process for good;
# UserLog lines reach the server's user log.
TEST_NAME="application-server process life cycle"
source "$OV_SOURCE_DIR/tests/e2e/lib/nort_env.bash"
NODE_EXTRA="UsrLogDir = \"$T/ulog\","
mkdir -p "$T/ulog"
nort_boot "MaxRequests = 3"

# The start-up probe above was request 1; the next two reach the limit, the last still answered.
first=$(app_pids)
[ "$(code "$U/app/svc1?log=1")" = 200 ] || fail "request 2 failed"
[ "$(code "$U/app/svc1")" = 200 ] || fail "request 3 (the limit) was not answered"
wait_until 30 '[ -n "$(app_pids)" ] && [ "$(app_pids)" != "$first" ]' || fail "process not replaced after MaxRequests"
wait_until 20 '[ "$(code "$U/app/svc1")" = 200 ]' || fail "the replacement does not serve"
wait_until 10 'grep -rqs "appsvr\.$first\.[0-9]\{6\}: 3 items" "$T/ulog"' ||
  fail "UserLog line missing: $(ls -R "$T/ulog"; cat "$T/ulog"/* 2> /dev/null | tail -3; echo first="$first")"

# OVDOWN: the process leaves through UNREGISTER and is not restarted.
pid=$(app_pids)
curl -s -o /dev/null "$U/app/exit?mode=down"
wait_until 20 '[ -z "$(app_pids)" ]' || fail "process still running after OVDOWN"
holds 3 '[ -z "$(app_pids)" ]' || fail "a process came back after OVDOWN: $(app_pids)"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
