#!/usr/bin/env bash
# The fixture's ShmKey ranges: two tests side by side that draw the same key get ranges apart
# even before either node has made a segment under it, the range of a test that has gone is taken
# over, and a test gives its range back at its end.
TEST_NAME="fixture keys"
source "$OV_SOURCE_DIR/tests/e2e/lib/fixture.bash"

# ended PID: the child PID has ended (gone, or a zombie not yet waited for).
ended() { [ ! -e "/proc/$1" ] || [ "$(awk '/^State:/ {print $2}' "/proc/$1/status" 2> /dev/null)" = Z ]; }

# picker NAME SEED: another test's shell (pid in PICKER) draws a small key with its random numbers
# seeded SEED, writes it to $T/NAME and stays until $T/NAME.go exists.
picker() {
  bash -c 'source "$OV_SOURCE_DIR/tests/e2e/lib/fixture.bash"
RANDOM=$2
pick_key small || exit 1
echo "$KEY" > "$1.new" && mv "$1.new" "$1"
while [ ! -e "$1.go" ]; do nap 0.1; done' _ "$T/$1" "$2" &
  PICKER=$!
}

# key_of NAME: DRAWN is set to the key the picker NAME drew, once it has.
key_of() {
  local drawn_file=$T/$1
  wait_until 20 '[ -s "$drawn_file" ]' || fail "a test drew no key"
  DRAWN=$(cat "$drawn_file")
}

picker a 7
A=$PICKER
key_of a
KA=$DRAWN
# The same draws while the first range has no segment yet: another range, none of its keys shared.
picker b 7
B=$PICKER
key_of b
KB=$DRAWN
gap=$((KB > KA ? KB - KA : KA - KB))
[ "$gap" -ge 5 ] || fail "two tests side by side drew overlapping ranges: $KA and $KB"

# The first test ends without its clean-up: its range goes to the next test that draws it.
kill -9 "$A"
wait "$A" 2> /dev/null
picker c 7
C=$PICKER
key_of c
KC=$DRAWN
[ "$KC" = "$KA" ] || fail "the range of a test that has gone was not taken over: $KA, then $KC"

# A test that ends gives its range back.
: > "$T/b.go"
wait_until 20 'ended "$B"' || fail "the second test did not end"
wait "$B" 2> /dev/null
[ "$(cat "$OV_KEYS_DIR/$KB/owner" 2> /dev/null)" != "$B" ] || fail "an ended test still holds key $KB"
: > "$T/c.go"
wait_until 20 'ended "$C"' || fail "the third test did not end"
wait "$C" 2> /dev/null
echo "PASS: $TEST_NAME"
