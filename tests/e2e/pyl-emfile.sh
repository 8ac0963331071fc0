#!/usr/bin/env bash
# Out of descriptors on accept: the listener reports it once (PYL-00015), closes its points
# instead of retrying the pending connection every pass (no spinning, no flood of lines), and
# makes the points again after the 15-second recovery period.
TEST_NAME="listener out of descriptors on accept"
MOX_ENV=$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash
source "$OV_SOURCE_DIR/tests/e2e/lib/pyl_env.bash"

simple_node 1
spawn_kiv
P=$(pyl_pid)
wait_until 5 'is_listening $NODEP' || fail "client port not open"
# Leave the listener no descriptor to spare: its limit becomes its lowest free descriptor.
free=0
while [ -e "/proc/$P/fd/$free" ]; do free=$((free + 1)); done
prlimit --pid "$P" --nofile=$free:4096 || fail "cannot lower the listener's limit"
cpu0=$(awk '{print $14 + $15}' "/proc/$P/stat")
connect_hold 3 "$NODEP" 3 > /dev/null 2>&1 &
holder=$!
wait_until 5 '[ $(count_node PYL-00015) -ge 1 ]' || fail "EMFILE on accept not reported with PYL-00015"
wait_until 5 '[ $(count_node PYL-00025) -ge 1 ]' || fail "points not closed after EMFILE"
wait_until 5 '! is_listening $NODEP' || fail "client port still open after EMFILE"
sleep 4
[ "$(count_node PYL-00015)" -le 2 ] || fail "EMFILE reported $(count_node PYL-00015) times"
cpu1=$(awk '{print $14 + $15}' "/proc/$P/stat")
[ $((cpu1 - cpu0)) -lt 200 ] || fail "the listener spun: $((cpu1 - cpu0)) ticks in a few seconds"
wait "$holder" 2>/dev/null
prlimit --pid "$P" --nofile=4096:4096 || fail "cannot raise the listener's limit again"
wait_until 20 '[ $(count_node PYL-00026) -ge 1 ]' || fail "points not made again after the recovery period"
wait_until 5 'is_listening $NODEP' || fail "client port not open after the recovery"
connect_many 1 "$NODEP" 0 | grep -q "^kiv=0" || fail "no hand-off after the recovery"
echo "PASS: $TEST_NAME"
