#!/usr/bin/env bash
# Two runs of the compiler on the same source write the same bytes: the file carries no address of
# the compiler's memory and no byte left unset, whatever the heap layout of the run.
set -u
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/gramc_env.bash"

cp "${OV_SOURCE_DIR:?}/examples/orvane.m" "$T/config/orvane.m"
for run in 1 2; do
  out=$("$GRAMC" -i orvane.m -o "ovconfig.$run" 2>&1)
  rc=$?
  [ "$rc" = 16 ] || fail "run $run of the sample: exit status $rc, expected 16; output:
$out"
done
diff=$(cmp -l "$T/config/ovconfig.1" "$T/config/ovconfig.2" | head -20)
[ -z "$diff" ] || fail "two compiles of one source differ (offset, byte of run 1, byte of run 2; octal):
$diff"

echo "gramc-reproducible: all checks passed"
