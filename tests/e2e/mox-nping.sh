#!/usr/bin/env bash
# A handler that stops answering keep-alive pings is core-dumped (or MOX-00155 says why not),
# killed and restarted; a handler that answers is left alone.
TEST_NAME="handler that ignores NPING is dumped, killed and restarted"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

make_config -j 1 -c 1
start_mox
spawn "$T/bin/kiv"
wait_until 10 '[ $(registrations kiv) -ge 1 ]' || fail "stub handler did not register"
first=$(last_pid kiv)
wait_until 10 "grep -q '^kiv $first nping$' \"\$STUB_LOG\"" || fail "no keep-alive ping answered"
# Three more pings answered: the manager had three chances to find it silent.
pings=$(grep -c "^kiv $first nping$" "$STUB_LOG")
wait_until 10 "[ \$(grep -c '^kiv $first nping$' \"\$STUB_LOG\") -ge $((pings + 3)) ]" || fail "keep-alive pings stopped"
[ "$(count_code MOX-00153)" = 0 ] || fail "a handler that answers pings was restarted"

touch "$STUB_CTL/ignore_nping"
wait_until 20 '[ $(count_code MOX-00153) -ge 1 ]' || fail "silent handler not detected (MOX-00153)"
rm -f "$STUB_CTL/ignore_nping"
mox_lines | grep -q "\[MOX-00153\] Restarting KIV process because the process has not responded to keepalive pings (NPING). pid=$first, chktime=1" ||
  fail "MOX-00153 does not name the silent handler"
wait_until 90 '[ $(registrations kiv) -ge 2 ]' || fail "silent handler not restarted"
alive "$first" && fail "silent handler still alive"
if [ ! -s "$T/core.$first" ]; then
  mox_lines | grep -q "\[MOX-00155\] system(gcore) failed. pid=$first" || fail "neither a core image nor MOX-00155"
fi
# The manager kept serving while the image was written: the new handler is pinged again.
second=$(last_pid kiv)
wait_until 10 "grep -q '^kiv $second nping$' \"\$STUB_LOG\"" || fail "restarted handler not pinged"
echo "PASS: $TEST_NAME"
