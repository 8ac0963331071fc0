#!/usr/bin/env bash
# An obsolete keyword is reported and accepted; a retired one fails the run.
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/gramc_env.bash"

write_source() {  # $1: file, $2: extra NODE line, $3: extra SVRGROUP line
  cat > "$T/config/$1" <<SRC
*DOMAIN
dom     NLiveInq = 30
*NODE
node1   NodeName = "\$NODENAME",
        OrvaneDir = "\${ORVANEDIR}",
        $2
        ShmKey = 0x9200
*SVRGROUP
grp1    NodeName = "\$NODENAME",
        $3
        SvrType = CGI
*KIV_THREAD
node1   WorkerThreads = 4
SRC
}

write_source obsolete.m 'TxLogDir = "/tmp/tx",' 'DBName = "db",'
out=$("$GRAMC" -i obsolete.m 2>&1)
rc=$?
grep -q '^\[CFL-00091\] TxLogDir is obsolete. Remove the parameter. line=6$' <<<"$out" ||
  fail "an obsolete NODE keyword prints CFL-00091 with its line: got: $out"
grep -q '^\[CFL-00091\] DBName is obsolete. Remove the parameter. line=10$' <<<"$out" ||
  fail "an obsolete SVRGROUP keyword prints CFL-00091 with its line: got: $out"
[ "$rc" != 1 ] || fail "an obsolete keyword must not fail the run: exit $rc, output: $out"

write_source retired.m 'Kiv = 1,' 'Cousin = "grp2",'
out=$("$GRAMC" -i retired.m 2>&1)
rc=$?
grep -q 'CFL-00447\] SVRGROUP Cousin is obsolete. Remove the line. line=10' <<<"$out" ||
  fail "a retired SVRGROUP keyword prints CFL-00447: got: $out"
[ "$rc" = 1 ] || fail "a retired keyword fails the run: exit $rc"

echo "gramc-obsolete: all checks passed"
