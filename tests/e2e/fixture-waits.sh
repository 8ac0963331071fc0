#!/usr/bin/env bash
# The fixture's waits that every other test relies on: a condition sees the caller's variables
# (even one named as a counter the wait keeps), wait_until ends as soon as its condition holds and
# gives up only after pausing its whole time, holds breaks on the first false evaluation, and the
# pause works without its FIFO too.
TEST_NAME="fixture waits"
source "$OV_SOURCE_DIR/tests/e2e/lib/fixture.bash"

# Names a wait might use for itself: the condition must see the caller's values.
n=5 limit=7 step=3 waited=2
wait_until 1 '[ "$n" = 5 ] && [ "$limit" = 7 ] && [ "$step" = 3 ] && [ "$waited" = 2 ]' ||
  fail "wait_until hides the caller's n, limit, step or waited from its condition"
holds 0.3 '[ "$n" = 5 ] && [ "$limit" = 7 ]' || fail "holds hides the caller's n or limit from its condition"

# since START: seconds from START (an EPOCHREALTIME value) to now, in milliseconds.
since() { local now=${EPOCHREALTIME/./} then=${1/./}; echo $(((now - then) / 1000)); }

# A false condition: given up, and only after the pauses add up to the whole time, short or long
# enough to reach the slower polls.
for secs in 0.5 3; do
  start=$EPOCHREALTIME
  wait_until "$secs" false && fail "wait_until $secs false came out true"
  took=$(since "$start")
  tenths want "$secs"
  [ "$took" -ge $((want * 100)) ] || fail "wait_until $secs gave up after $took ms"
done

# A condition that comes true part-way: true, well before the limit.
( nap 0.3; : > "$T/flag" ) &
start=$EPOCHREALTIME
wait_until 20 '[ -e "$T/flag" ]' || fail "wait_until missed a file made after 0.3 s"
took=$(since "$start")
[ "$took" -lt 15000 ] || fail "wait_until took $took ms for a file made after 0.3 s"

# holds: false once the condition breaks, true when it never does.
( nap 0.3; : > "$T/broken" ) &
holds 20 '[ ! -e "$T/broken" ]' && fail "holds stayed true after its condition broke"
holds 0.5 true || fail "holds 0.5 true came out false"

# Without the FIFO the pause still pauses.
OV_NAP=
start=$EPOCHREALTIME
nap 0.2
took=$(since "$start")
[ "$took" -ge 200 ] || fail "nap 0.2 without its FIFO paused $took ms"
echo "PASS: $TEST_NAME"
