#!/usr/bin/env bash
# The sample configuration compiles without a coded message on any host, and variables expand in values.
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/gramc_env.bash"

cp "${OV_SOURCE_DIR:?}/examples/orvane.m" "$T/config/orvane.m"
out=$("$GRAMC" -i orvane.m)
rc=$?
! grep -q '\[CFL-' <<<"$out" || fail "the sample must compile without a coded message, got:
$out"
[ "$rc" = 16 ] || fail "the sample: exit status $rc, expected 16; output:
$out"
[ -s "$T/config/ovconfig" ] || fail "the sample must be written to \$ORVANEDIR/config/ovconfig"

# An unset variable stays as written (said with a warning), so a Number keyword that takes one is refused.
cat > "$T/config/vars.m" <<'SRC'
*DOMAIN
dom     NLiveInq = $CFLTEST_UNSET_VAR
*NODE
node1   NodeName = "$NODENAME",
        OrvaneDir = "${ORVANEDIR}",
        ShmKey = $CFLTEST_SHMKEY
*KIV_THREAD
node1   WorkerThreads = 4
SRC
out=$(env -u CFLTEST_UNSET_VAR CFLTEST_SHMKEY=0x9100 "$GRAMC" -i vars.m)
rc=$?
[ "$rc" = 1 ] || fail "vars: exit status $rc"
[ "$out" = "[CFL-00630] Environment variable CFLTEST_UNSET_VAR is not set; the value keeps \$CFLTEST_UNSET_VAR as written. line=2
[CFL-00089] Configuration parse error. Unexpected value type String. Parameter (NLiveInq) requires Number. line=2" ] ||
  fail "an unset variable stays \$NAME and a set one expands to a number: got: $out"

echo "gramc-sample: all checks passed"
