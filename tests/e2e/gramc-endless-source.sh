#!/usr/bin/env bash
# A source that does not end (a pipe fed past the source limit, as a read of /dev/zero would be) is
# read only up to the limit: the run ends with 1 and CFL-00628 instead of reading forever.
set -u
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/gramc_env.bash"

limit=$((64 * 1024 * 1024))
mkfifo "$T/config/endless.m"
# The writer is bounded: a little more than the limit, and it dies with the pipe once gramc stops.
head -c $((limit + 65536)) /dev/zero > "$T/config/endless.m" &
writer=$!
out=$(timeout 120 "$GRAMC" -i endless.m 2>&1)
rc=$?
kill "$writer" 2>/dev/null
wait "$writer" 2>/dev/null
[ "$rc" = 1 ] || fail "an endless source ends the run with 1, got $rc"
grep -q "^\[CFL-00628\] The configuration source is larger than $limit bytes." <<<"$out" ||
  fail "CFL-00628 expected, got: $(head -c 500 <<<"$out")"

