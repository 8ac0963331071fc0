#!/usr/bin/env bash
# brelk builds application servers that a booted node runs: appsvr from the skeleton table with
# the services a and b added (index -100, b unknown to the configuration until the server adds
# it), app2 from the table the installation's generator wrote (service c) with d served by the
# function b, linked with the administration library as well. Inside a service the administration
# API answers on the server's own registration.
TEST_NAME="brelk builds servers that run under the node"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v cc > /dev/null || fail "cc is missing"
command -v curl > /dev/null || fail "curl is missing"
BRELK=$B/admin/brelk/brelk
[ -x "$BRELK" ] || fail "brelk is not built"

# The installation brelk builds against: the node's own directory, with the user headers and both
# libraries.
mkdir -p "$T/lib" "$T/svct" "$T/work"
ln -sfn "$OV_SOURCE_DIR/usrinc" "$T/usrinc"
ln -sf "$B/nortlib/libnort.so" "$T/lib/libnort.so"
ln -sf "$B/admin/libkorad/libkorad.so" "$T/lib/libkorad.so"
# A sanitized library needs its runtime loaded first, so the user's program is built the same way.
cflags="-Wl,-rpath,$T/lib"
readelf -d "$B/nortlib/libnort.so" | grep -q libasan && cflags="$cflags -fsanitize=address,undefined"
cc -c -Wall -Werror -I"$T" -o "$T/work/x.o" "$OV_SOURCE_DIR/tests/apps/brelk_app/brelk_app.c" ||
  fail "the services do not compile against the installed headers"

NODE_SECTIONS="
*SVRGROUP
appg        SvrType = WEBSTD

*SERVER
appsvr      SvgName = appg, MinProc = 1, MaxProc = 1
app2        SvgName = appg, MinProc = 1, MaxProc = 1

*SERVICE
a           SvrName = appsvr
c           SvrName = app2

*URI
u1          URI = \"/app/\", SvrType = WEBSTD, SvrName = appsvr
u2          URI = \"/app2/\", SvrType = WEBSTD, SvrName = app2"
node_config 1

# appsvr: no installed table yet, so the skeleton gets both services.
( cd "$T/work" && ORVANEDIR=$T CFLAGS="$cflags" "$BRELK" -o appsvr -s a,b -f x.o > brelk1.out 2>&1 ) ||
  fail "brelk failed for appsvr: $(cat "$T/work/brelk1.out")"
grep -qx "Total 2 services added." "$T/work/brelk1.out" && grep -qx "Make server (appsvr) success." "$T/work/brelk1.out" ||
  fail "brelk's report for appsvr: $(cat "$T/work/brelk1.out")"
tab=$T/work/appsvr_svctab.c
grep -qxF $'\t{"a", a, -100},' "$tab" && grep -qxF $'\t{"b", b, -100},' "$tab" && grep -qx "int _svc_tab_size = 2;" "$tab" ||
  fail "appsvr's table lacks the added rows: $(cat "$tab")"
[ ! -e "$T/work/appsvr_svctab.o" ] && [ ! -e "$T/work/brelk.tmp" ] || fail "brelk left its work files"

# app2: the generator writes the installed tables; brelk copies app2's and adds d as b.
( cd "$T" && ORVANEDIR=$T "$B/admin/gaund/gaund" > gaund.out 2>&1 ) || fail "gaund failed: $(cat "$T/gaund.out")"
( cd "$T/work" && ORVANEDIR=$T CFLAGS="$cflags" "$BRELK" -o app2 -s "c, d:b" -f x.o -l -lkorad > brelk2.out 2>&1 ) ||
  fail "brelk failed for app2: $(cat "$T/work/brelk2.out")"
tab=$T/work/app2_svctab.c
grep -q "Generated automatically" "$tab" && grep -qxF $'\t{"d", b, -100},' "$tab" && grep -qxF $'\t{"c", c, 0}};' "$tab" &&
  grep -qx "int _svc_tab_size = 2;" "$tab" || fail "app2's table is not the installed one with d added: $(cat "$tab")"
readelf -d "$T/work/app2" | grep -q "libkorad" || fail "app2 is not linked with the administration library"

cp "$T/work/appsvr" "$T/work/app2" "$T/appbin/"
mkdir -p "$T/path"
node_boot
U="http://127.0.0.1:$PORT"
body() { curl -s --max-time 20 "$@"; }
wait_until 30 '[ "$(body "$U/app/a")" = "service a function a" ]' || fail "appsvr's a never answered: $(body -i "$U/app/a")"
wait_until 30 '[ "$(body "$U/app2/c")" = "service c function a" ]' || fail "app2's c never answered: $(body -i "$U/app2/c")"

# b and d were added by the servers themselves; both run the administration calls.
for url in "$U/app/b" "$U/app2/d"; do
  out=$(body "$url")
  name=${url##*/}
  grep -qx "service $name function b" <<< "$out" || fail "$url: wrong service answered: $out"
  grep -qx "info=0 nodes=1 name=node1 kiv=1 svr=2" <<< "$out" || fail "$url: no node record from korad: $out"
  grep -qx "clear=0" <<< "$out" || fail "$url: the manager call from inside the server failed: $out"
  grep -qx "bad=-1 tperrno=4 init=1 done=1" <<< "$out" || fail "$url: bad call or attach inside a server: $out"
done
# The servers keep serving after their calls on the manager connection.
[ "$(body "$U/app/a")" = "service a function a" ] || fail "appsvr stopped serving after the administration calls"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
