#!/usr/bin/env bash
# The compiler's messages name the line of the keyword at fault and say one thing per mistake: a
# LOGGING name that no section defines is reported on the Logging line (not the entry's first
# line), an unbalanced "%{" in a log format gives one message that does not speak of variables
# and no follow-on errors, and the ShmKey bounds are told as the range that is accepted.
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/gramc_env.bash"

cat > "$T/config/refs.m" <<SRC
*DOMAIN
dom     DomainID = 0
*NODE
node1   NodeName = "\$NODENAME",
        OrvaneDir = "$T",
        ShmKey = 37120,
        Kiv = 1,
        MimetypesConfig = "",
        Logging = "nosuch",
        Listen = "127.0.0.1:8080"
*KIV_THREAD
node1   WorkerThreads = 4
*LOGGING
acc     FileName = "$T/log/access_%Y%%M%%D%.log",
        Format = "%h %r"
SRC
out=$(cd "$T/config" && "$GRAMC" -i refs.m)
rc=$?
[ "$rc" = 1 ] || fail "a source with errors must end with 1, got $rc: $out"
printf '%s\n' "$out" | grep -qx '\[CFL-00323\] Cannot find LOGGING (nosuch) referenced in the string. line=9' ||
  fail "the missing LOGGING must be reported on the Logging line 9:
$out"
# A value refused while reading ends the run before the names are bound: a source of its own.
sed -e 's/"%h %r"/"%{abc"/' -e 's/"nosuch"/"acc"/' "$T/config/refs.m" > "$T/config/fmt.m"
out=$(cd "$T/config" && "$GRAMC" -i fmt.m)
rc=$?
[ "$rc" = 1 ] || fail "a bad format must end with 1, got $rc: $out"
printf '%s\n' "$out" | grep -qx '\[CFL-00072\] Unbalanced parenthesis, bracket or curly brace in value (%{abc). line=15' ||
  fail "a bad %{ in a format must be one clear message with its line:
$out"
printf '%s\n' "$out" | grep -qi 'environment variable' && fail "a format's %{ is no variable reference:
$out"
for code in CFL-00069 CFL-00084 CFL-00085 CFL-00074; do
  printf '%s\n' "$out" | grep -q "\[$code\]" && fail "a false follow-on $code after the bad format:
$out"
done

sed -e 's/ShmKey = 37120/ShmKey = 12/' "$T/config/refs.m" > "$T/config/key.m"
out=$(cd "$T/config" && "$GRAMC" -i key.m)
printf '%s\n' "$out" | grep -qx '\[CFL-00111\] ShmKey (12) must be at least 32768 and at most 262143. line=6' ||
  fail "the ShmKey range must be told as accepted:
$out"
# Mistakes the writers would only show in the log are warned of: a field letter no writer knows,
# a format that ends inside a field, and a variable that is not set (kept as "$NAME" in a path).
# The same DOMAIN, NODE and KIV_THREAD (lines 1-12), with two LOGGING entries of its own.
{
  sed -e 's/"nosuch"/"acc, acc2"/' "$T/config/refs.m" | head -n 12
  cat <<SRC
*LOGGING
acc     FileName = "$T/\$CFLTEST_NO_SUCH_VAR/access_%Y%%M%%D%.log",
        Format = "%h %Q %{Host}i %>s %!200Z %D %%"
*LOGGING
acc2    FileName = "$T/log/other_%Y%%M%%D%.log",
        Format = "%h %"
SRC
} > "$T/config/warn.m"
out=$(cd "$T/config" && env -u CFLTEST_NO_SUCH_VAR "$GRAMC" -i warn.m)
rc=$?
[ "$rc" = 16 ] || fail "warnings alone must not fail the compile (16), got $rc:
$out"
for want in \
  '[CFL-00630] Environment variable CFLTEST_NO_SUCH_VAR is not set; the value keeps $CFLTEST_NO_SUCH_VAR as written. line=14' \
  '[CFL-00629] The Format of LOGGING (acc) holds the unknown field %Q; it writes nothing. line=15' \
  '[CFL-00629] The Format of LOGGING (acc) holds the unknown field %Z; it writes nothing. line=15' \
  '[CFL-00629] The Format of LOGGING (acc2) ends inside a % field; no record of it is written. line=18'; do
  printf '%s\n' "$out" | grep -qxF -- "$want" || fail "missing warning: $want
in:
$out"
done
[ "$(printf '%s\n' "$out" | grep -c 'CFL-00629')" = 3 ] || fail "known fields (%h %{Host}i %>s %D %%) must not be warned of:
$out"
echo "PASS: gramc names the keyword's line and one message per mistake"
