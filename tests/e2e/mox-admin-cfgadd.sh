#!/usr/bin/env bash
# Services added while the node runs: CFGADD enters records in order and stops at the first name
# that exists, keeping what it added; a server process that registers makes its services ready;
# an application server's SVC_REGISTER enters its names; counts beyond the body are refused.
TEST_NAME="administration CFGADD and run-time service names"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

make_config -j 1 -S 0 -T 16
mkdir -p "$T/appbin"
ln -s "$STUBS/stub_svr" "$T/appbin/websvr"
start_mox

out=$("$STUBS/stub_admcmd" -m 137 -s svcB:websvr:0:5:0:0)
echo "$out" | grep -q "^answer msgtype=1137 rcode=0 " || fail "CFGADD of svcB: $out"

# Three records whose second exists: the first is added, the third is not.
out=$("$STUBS/stub_admcmd" -m 137 -s svcA:websvr:0:7:30:2 -s svcB:websvr:0:5:0:0 -s svcC:websvr:0:5:0:0 -q)
echo "$out" | grep -q "^answer msgtype=2137 rcode=140 " || fail "CFGADD with an existing name: $out"
echo "$out" | grep -q "^svc name=svcA svri=0 svgno=0 priority=7 flags=2 status=0$" || fail "svcA not added as sent: $out"
echo "$out" | grep -q "^svc name=svcC " && fail "svcC added after the refusal: $out"

# Counts that do not fit the body.
out=$("$STUBS/stub_admcmd" -m 137 -e 3 -s svcD:websvr:0:5:0:0 -q)
echo "$out" | grep -q "^answer msgtype=2137 " || fail "CFGADD claiming 3 records with 1: $out"
echo "$out" | grep -q "^svc name=svcD " && fail "svcD added from a bad count: $out"

# The server's first process makes its services ready.
spawn "$STUBS/stub_svr" -s websvr -g 0
wait_until 10 '[ $(registrations svr) -ge 1 ]' || fail "server process did not register"
out=$("$STUBS/stub_admcmd" -m 0 -w 0 -q)
echo "$out" | grep -q "^svc name=svcA .* status=1$" || fail "svcA not ready after its server registered: $out"

# An application server adds names at run time; existing ones are left alone.
out=$("$STUBS/stub_admcmd" -k 4 -n websvr -g 0 -m 171 -f 1 -S dyn1 -S svcB -q)
echo "$out" | grep -q "^answer msgtype=1171 " || fail "SVC_REGISTER: $out"
echo "$out" | grep -q "^svc name=dyn1 svri=0 svgno=0 .* flags=64 status=1$" || fail "dyn1 not entered: $out"
out=$("$STUBS/stub_admcmd" -k 4 -n websvr -g 0 -m 171 -f 1 -c 5 -S dyn2 -q)
echo "$out" | grep -q "^answer msgtype=2171 " || fail "SVC_REGISTER claiming 5 names with 1: $out"
echo "$out" | grep -q "^svc name=dyn2 " && fail "dyn2 entered from a bad count: $out"

kill -0 "$MOXPID" || fail "manager ended"
echo "PASS: $TEST_NAME"
