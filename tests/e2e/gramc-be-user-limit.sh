#!/usr/bin/env bash
# The local node's user limit follows the descriptor limit: under ulimit -n 1024, one handler and
# two single-process servers leave 1,001 users; a machine with too few descriptors fails the compile.
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/gramc_env.bash"

write_source() {  # $1 file, $2 MaxProc of each server
  cat > "$T/config/$1" <<SRC
*DOMAIN
dom     NLiveInq = 30
*NODE
node1   NodeName = "\$NODENAME",
        OrvaneDir = "\${ORVANEDIR}",
        ShmKey = 0x9100,
        Kiv = 1
*SVRGROUP
grp     SvrType = CGI
*SERVER
s1      SvgName = grp, MinProc = 1, MaxProc = $2
s2      SvgName = grp, MinProc = 1, MaxProc = $2
*KIV_THREAD
node1   WorkerThreads = 4
SRC
}

write_source small.m 1
out=$(ulimit -n 1024 && "$GRAMC" -i small.m)
rc=$?
[ "$rc" = 16 ] || fail "small.m under ulimit -n 1024: status $rc; output:
$out"
case "$out" in
  *"Number of client handler(KIV) = 1"*"Supported maximum user per node = 1001"*"Supported maximum user per handler = 1001"*) ;;
  *) fail "expected a user limit of 1,001; got:
$out" ;;
esac
case "$out" in
  *CFL-00369*) fail "1,001 users is enough: no CFL-00369 expected" ;;
esac

# 1 + 1,200 + 2 + 0 + 6 + 12 = 1,221 descriptors are needed.
write_source big.m 600
before=$(md5sum < "$T/config/ovconfig")
out=$(ulimit -n 1024 && "$GRAMC" -i big.m)
rc=$?
[ "$rc" = 1 ] || fail "big.m under ulimit -n 1024: status $rc, expected 1"
case "$out" in
  *"[CFL-00263] Configuration contains more nodes or servers than the machine can support. Required number of file descriptors=1221, maximum number of allowed descriptors=1024"*) ;;
  *) fail "expected CFL-00263 with 1221 and 1024; got:
$out" ;;
esac
[ "$(md5sum < "$T/config/ovconfig")" = "$before" ] || fail "the failed compile replaced the compiled file"

echo "gramc-be-user-limit: all checks passed"
