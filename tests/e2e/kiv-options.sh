#!/usr/bin/env bash
# The handler's command line: -v prints one version line and exits 0 whatever follows; without
# -I the handler refuses to run standalone (KIV-00057, exit 1) before talking to any manager.
TEST_NAME="handler options"
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/fixture.bash"
B=${OV_BUILD_DIR:?}
KIV=$B/kiv/kiv
export ASAN_OPTIONS=detect_leaks=0

for args in "-v" "-V" "-v -I x -q"; do
  # shellcheck disable=SC2086 # holds several options, split on purpose
  out=$("$KIV" $args 2>&1)
  rc=$?
  [ $rc -eq 0 ] || fail "kiv $args: exit $rc"
  [ "$(printf '%s\n' "$out" | wc -l)" = 1 ] || fail "kiv $args printed more than one line: $out"
  grep -q "epoll" <<<"$out" || fail "kiv $args: no event mechanism in the version line: $out"
done

# No -I: refused before registration. ORVANE_PATHDIR names an empty directory, so a handler that
# tried to register would log the manager path failure as well.
export ORVANE_PATHDIR=$T/
out=$("$KIV" -b 1 -l 2 2>&1)
rc=$?
[ $rc -eq 1 ] || fail "without -I: exit $rc"
grep -q "\[KIV-00057\] Cannot start KIV in standalone mode. " <<<"$out" || fail "without -I: no KIV-00057: $out"
grep -q "KIV-00008\|COM-00069" <<<"$out" && fail "without -I the handler tried to register: $out"

out=$("$KIV" -q -I x 2>&1)
grep -q "\[KIV-00056\] Unknown option -q " <<<"$out" || fail "unknown option not reported: $out"
echo "PASS: $TEST_NAME"
