#!/usr/bin/env bash
# A source with errors on five lines: five CFL lines with their line numbers in one run, exit 1,
# and no compiled file; structural errors that end the run at once.
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/gramc_env.bash"

cat > "$T/config/bad.m" <<'SRC'
*DOMAIN
dom     NLiveInq = 3x,
        NodeCPC = "2",
        Bogus = 1,
        DomainID = -1,
        MaxSvc = 70000
*NODE
node1   NodeName = "$NODENAME",
        OrvaneDir = "$ORVANEDIR",
        ShmKey = 37120
*KIV_THREAD
node1   WorkerThreads = 4
SRC
echo "previous compiled file" > "$T/config/ovconfig"

out=$("$GRAMC" -i bad.m)
rc=$?
[ "$rc" = 1 ] || fail "errors must end the run with 1, got $rc"
[ "$(printf '%s\n' "$out" | wc -l)" = 5 ] || fail "expected five message lines, got:
$out"
line=2
for code in CFL-00075 CFL-00089 CFL-00086 CFL-00094 CFL-00097; do
  printf '%s\n' "$out" | grep -q "^\[$code\] .*line=$line\b" || fail "expected [$code] with line=$line in:
$out"
  line=$((line + 1))
done
[ "$(cat "$T/config/ovconfig")" = "previous compiled file" ] || fail "a failed run must leave the compiled file alone"

# A keyword given twice in one subsection ends the run at once.
cat > "$T/config/dup.m" <<'SRC'
*DOMAIN
dom     NLiveInq = 3,
        NLiveInq = 4
*NODE
node1   Bogus = 1
SRC
out=$("$GRAMC" -i dup.m)
rc=$?
[ "$rc" = 1 ] || fail "duplicate keyword: exit status $rc, expected 1"
[ "$out" = "[CFL-00009] Parameter is defined multiple times. parameter name=NLiveInq, value=4, line=3" ] ||
  fail "duplicate keyword stops before reading on: got: $out"

# A section header error stops the compile.
printf '*DOMAIN\ndom NLiveInq = 3\n*NOSUCH\n*NODE\nn Bogus = 1\n' > "$T/config/hdr.m"
out=$("$GRAMC" -i hdr.m)
rc=$?
[ "$rc" = 1 ] || fail "bad header: exit status $rc"
[ "$out" = "[CFL-00081] Configuration parse error. Unrecognized section name. line=3
[CFL-00001] Stopping due to previous errors. line=3" ] || fail "bad header: got: $out"

# A required kind whose header holds no subsection counts as not defined.
cat > "$T/config/req.m" <<'SRC'
*DOMAIN
dom     NLiveInq = 3
*NODE
node1   NodeName = "$NODENAME",
        OrvaneDir = "$ORVANEDIR",
        ShmKey = 37120
*KIV_THREAD
SRC
out=$("$GRAMC" -i req.m)
rc=$?
[ "$rc" = 1 ] || fail "empty KIV_THREAD: exit status $rc"
[ "$out" = "[CFL-00082] Configuration parse error. Only comments are allowed after the section name. line=7
[CFL-00002] Required section is not defined. section name=KIV_THREAD" ] || fail "empty KIV_THREAD: got: $out"

echo "gramc-bad-source: all checks passed"
