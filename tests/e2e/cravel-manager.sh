#!/usr/bin/env bash
# The CGI server and the manager, before any handler runs: the process registers, takes its slot
# and signals its starter; SIGTERM ends it with status 1 and one [COM-00081] line and the manager
# starts it again; DOWN makes the new one unregister and end. Bad command lines end it with 1
# before it registers.
TEST_NAME="CGI server registration, SIGTERM and DOWN with the manager"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

cravel_link

# Command lines refused before anything else is done.
while IFS='|' read -r args code; do
  # shellcheck disable=SC2086 # holds several options, split on purpose
  out=$("$CRAVEL" $args 2>&1)
  rc=$?
  [ $rc = 1 ] || fail "cravel $args: exit status $rc, expected 1"
  echo "$out" | grep -q "$code" || fail "cravel $args: no $code in: $out"
done <<CASES
-s cgisvr -I d -q|COM-00101
-s cgisvr|COM-00102
-I d|COM-00102
-s cgisvr -I d -g two|COM-00173
-s cgisvr -I d -o $(printf 'o%.0s' $(seq 1 256))|COM-00172
CASES
"$CRAVEL" -V | grep -q "poll" || fail "no version line"

NODE_SECTIONS='
*SVRGROUP
cgigrp      SvrType = CGI

*SERVER
cgisvr      SvgName = cgigrp,
            MinProc = 1,
            MaxProc = 2'
node_config 1
node_start

GOT_USR1=0
( cd "$T" && exec "$T/bin/cravel" -s cgisvr -I "testdom_$$" -b $$ >> "$T/cravel.out" 2>&1 ) &
first=$!
wait_until 20 got_usr1 || fail "cravel did not signal the end of its start-up: $(cat "$T/cravel.out")"
alive "$first" || fail "cravel ended after its start-up"

kill -TERM "$first"
wait "$first"
rc=$?
# The process ends with 1; the manager, seeing its link close unregistered, kills the pid it
# started, which can come first on a loaded machine (137).
[ $rc = 1 ] || [ $rc = 137 ] || fail "exit status $rc after SIGTERM"
wait_until 10 '[ "$(count_code "COM-00081\] Caught signal SIGTERM. svrtype=CRAVEL")" = 1 ]' ||
  fail "SIGTERM lines: $(mox_lines | grep -c COM-00081)"

# The manager starts a new process for the slot.
cravel_pids() { own_pgrep "^$T/bin/cravel -s cgisvr|^cravel .*-s cgisvr" | grep -vx "$first"; }
wait_until 20 '[ -n "$(cravel_pids)" ]' || fail "the manager did not start cravel again"
second=$(cravel_pids | head -1)

node_down
wait_until 10 '! alive "$second"' || fail "cravel still running after DOWN"
node_check_clean
echo "PASS: $TEST_NAME"
