#!/usr/bin/env bash
# INFO through the manager: the handlers' server records come back as one answer per
# administration client carrying the manager's restart counters; client records of several
# handlers are joined; a server index outside the table is refused.
TEST_NAME="administration INFO collected from every handler"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

make_config -j 2 -S 5
mkdir -p "$T/appbin"
ln -s "$STUBS/stub_svr" "$T/appbin/websvr"
start_mox
spawn "$T/bin/kiv"
spawn "$T/bin/kiv"
wait_until 10 '[ $(registrations kiv) -ge 2 ]' || fail "stub handlers did not register"

# Give the server one restart and one requested restart, so the counters are not zero.
spawn "$STUBS/stub_svr" -s websvr -g 0
wait_until 10 '[ $(registrations svr) -ge 1 ]' || fail "server process did not register"
kill -9 "$(last_pid svr)"
wait_until 10 '[ $(registrations svr) -ge 2 ]' || fail "server process not restarted"
"$STUBS/stub_svr" -o -s websvr -g 0 -f 2
wait_until 10 '[ $(registrations svr) -ge 4 ]' || fail "server process leaving with flag 2 not started again"

# INFO option 4 for every server: one answer with 2 handlers x 1 server.
echo 1 > "$STUB_CTL/kiv_svr_count"
out=$("$STUBS/stub_admcmd" -m 129 -a 4 -c -1 -w 2 -W 1500)
[ "$(echo "$out" | grep -c '^answer')" = 1 ] || fail "expected one INFO answer, got: $out"
echo "$out" | grep -q "^answer msgtype=1129 rcode=4 cd=2 " || fail "INFO (server) answer: $out"
[ "$(echo "$out" | grep -c '^si .* rscount=1 rbcount=1$')" = 2 ] ||
  fail "records do not carry the manager's restart counters: $out"
echo "$out" | grep -q "^si kivi=0 " && echo "$out" | grep -q "^si kivi=1 " || fail "a handler's records are missing: $out"
[ "$(grep -c ' msg msgtype=129 rcode=4 cd=-1 ' "$STUB_LOG")" = 2 ] || fail "INFO not fanned out to both handlers"

# INFO option 7: one client record from each handler, joined into one answer.
out=$("$STUBS/stub_admcmd" -m 129 -a 7 -w 2 -W 1500)
[ "$(echo "$out" | grep -c '^answer')" = 1 ] || fail "expected one INFO (client) answer, got: $out"
echo "$out" | grep -q "^answer msgtype=1129 rcode=7 cd=2 .* len=600$" || fail "INFO (client) answer: $out"

# A server index outside the table reaches no handler.
out=$("$STUBS/stub_admcmd" -m 129 -a 4 -c 9)
echo "$out" | grep -q "^answer msgtype=2129 rcode=4 " || fail "INFO for server 9: $out"
[ "$(grep -c ' msg msgtype=129 rcode=4 cd=9 ' "$STUB_LOG")" = 0 ] || fail "a bad server index was passed on"

kill -0 "$MOXPID" || fail "manager ended"
echo "PASS: $TEST_NAME"
