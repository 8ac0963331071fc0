#!/usr/bin/env bash
# The manager runs only when the boot tool starts it: without -b (or with a negative one) or
# without -I it refuses with MOX-00102, exits 1 and creates no shared memory.
TEST_NAME="manager refuses to run standalone"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

make_config -j 1

while IFS='|' read -r label args; do
  # shellcheck disable=SC2086 # holds several options, split on purpose
  out=$(cd "$T" && timeout 20 "$MOX" $args 2>&1)
  rc=$?
  [ $rc -eq 1 ] || fail "$label: exit status $rc, expected 1"
  echo "$out" | grep -q "\[MOX-00102\] Standalone MOX is not allowed." || fail "$label: no MOX-00102 in: $out"
  [ "$(segments_left)" = 0 ] || fail "$label: a segment was created"
  [ -e "$T/path/moxd" ] && fail "$label: the manager socket was created"
done <<'CASES'
no options|
only -I|-I dom_1
only -b|-b 1
negative -b|-b -5 -I dom_1
-b without a number|-b abc -I dom_1
CASES

# -v prints the version line and creates nothing.
out=$(cd "$T" && timeout 20 "$MOX" -v 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "-v: exit status $rc"
echo "$out" | grep -q "^Orvane " || fail "-v printed: $out"
[ "$(segments_left)" = 0 ] || fail "-v created a segment"

# An unknown option alone is only reported.
out=$(cd "$T" && timeout 20 "$MOX" -Q -I dom_1 2>&1)
echo "$out" | grep -q "\[MOX-00101\] Unknown option -Q" || fail "unknown option not reported: $out"
echo "PASS: $TEST_NAME"
