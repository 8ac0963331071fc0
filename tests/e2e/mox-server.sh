#!/usr/bin/env bash
# Server processes: registration into the server's slots with its refusals, restart on request
# (UNREGISTER with flag 2) and after abnormal ends up to the server's MaxRestart.
TEST_NAME="server process registration and restarts"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

make_config -j 1 -S 3
mkdir -p "$T/appbin"
ln -s "$STUBS/stub_svr" "$T/appbin/websvr"
start_mox

spawn "$STUBS/stub_svr" -s websvr -g 0
wait_until 10 '[ $(registrations svr) -ge 1 ]' || fail "server process did not register"
grep -q "^svr .* reply msgtype=1101 .* cd=0 clid=0 " "$STUB_LOG" || fail "first server process: $(grep '^svr' "$STUB_LOG")"

# A process that leaves asking to be started again is replaced, without a restart notice.
"$STUBS/stub_svr" -o -s websvr -g 0 -f 2
wait_until 10 '[ $(registrations svr) -ge 3 ]' || fail "process leaving with flag 2 was not started again"
[ "$(count_code MOX-00125)" = 0 ] || fail "a requested restart was announced as a failure"
last=$(last_pid svr)
args=$(tr '\0' ' ' < "/proc/$last/cmdline")
echo "$args" | grep -q -- "websvr -s websvr -g 0 -I testdom_$$" || fail "restarted server's arguments: $args"

# Refusals: options and expected answer.
while IFS='|' read -r opts expect; do
  : > "$T/one.log"
  # shellcheck disable=SC2086 # holds several options, split on purpose
  STUB_LOG=$T/one.log "$STUBS/stub_svr" -o $opts
  grep -q "reply msgtype=$expect" "$T/one.log" || fail "server $opts: expected $expect, got $(cat "$T/one.log")"
done <<'CASES'
-s websvr -g 0|2101 rcode=123
-s websvr -g -1|2101 rcode=123
-s nosuch -g 0|2101 rcode=132
-s websvr -g 5|2101 rcode=132
CASES

# An on-demand start (AUTO_SPRBOOT) for a server at MaxProc starts nothing.
n=$(registrations svr)
"$STUBS/stub_adm" -o -r 5 -u 106 > /dev/null
holds 1 "[ \$(registrations svr) = $n ]" || fail "on-demand start beyond MaxProc"

# Abnormal ends: restarted MaxRestart (3) times in a series, then left down.
n=$(registrations svr)
for k in 1 2 3; do
  kill -9 "$(last_pid svr)"
  wait_until 8 "[ \$(registrations svr) -ge $((n + k)) ]" || fail "server process not restarted after kill $k"
done
closes=$(count_code 'MOX-00111.*tproc=SVR')
kill -9 "$(last_pid svr)"
wait_until 10 "[ \$(count_code 'MOX-00111.*tproc=SVR') -gt $closes ]" || fail "the manager did not see the process end"
[ "$(registrations svr)" = $((n + 3)) ] || fail "server restarted beyond MaxRestart"
[ "$(count_code 'MOX-00125\] Restarting Orvane process SVR (websvr:0)')" = 3 ] || fail "restart notices: $(count_code MOX-00125)"

# Below MaxProc an on-demand start runs one more process of the server.
"$STUBS/stub_adm" -o -r 5 -u 106 > /dev/null
wait_until 10 "[ \$(registrations svr) -ge $((n + 4)) ]" || fail "on-demand start did not run a process"

# The PID file names the server in its records.
grep -aq websvr "$T/path/orvane.pid" || fail "no server record in the PID file"
echo "PASS: $TEST_NAME"
