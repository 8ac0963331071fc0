#!/usr/bin/env bash
# `cmake --install` into a fresh prefix gives a complete OrvaneDir: every program, the libraries
# and headers of user application servers, the sample configuration, the content types and the
# directories a node writes to; the installed sample compiles with the installed gramc (status
# 16), boots with the installed stenk, serves a page and stops with halst -z.
TEST_NAME="install into a prefix and boot from it"
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/fixture.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/install.bash"
source "$OV_SOURCE_DIR/scripts/lib/node-layout.bash"
command -v curl > /dev/null || skip "curl is not installed"
P=$T/inst
install_prefix "$P"

for prog in mox pyl kiv cravel tefa vold stenk halst gramc ungramc dalv korad fenrod peltra tralp fassd gaund brelk; do
  [ -x "$P/bin/$prog" ] || fail "the install has no program bin/$prog"
done
for f in config/orvane.m config/mime.types lib/libnort.so lib/libnort.a lib/libkorad.so usrinc/ovapi.h usrinc/svct.h \
         examples/orvane.service; do
  [ -s "$P/$f" ] || fail "the install has no $f"
done
for d in config docs log path appbin svct; do
  [ -d "$P/$d" ] || fail "the install has no directory $d/"
done
[ -z "$(find "$P/docs" "$P/log/usr" "$P/path" -mindepth 1)" ] || fail "docs/, log/usr/ and path/ must be installed empty"

# A second install keeps the operator's own configuration.
echo "# mine" >> "$P/config/orvane.m"
install_prefix "$P" "$T/install2.out"
grep -q "^# mine$" "$P/config/orvane.m" || fail "a second install replaced the operator's orvane.m"

# Boot the installed sample from the installed programs.
pick_key small || fail "no free ShmKey range"
PORT=$(free_ports 1) || fail "no free port"
sed -i -e "s/^\([[:space:]]*ShmKey[[:space:]]*=[[:space:]]*\)[0-9][0-9]*/\1$KEY/" \
       -e "s/127\.0\.0\.1:8080/127.0.0.1:$PORT/g" "$P/config/orvane.m"
printf 'demo:%s:\n' "$(printf 'pw\n' | openssl passwd -apr1 -stdin)" > "$P/config/members.passwd"
mkdir -p "$P/docs/local"
echo "installed node" > "$P/docs/index.html"
export NODENAME=${NODENAME:-$(hostname | cut -d. -f1)}
( cd "$P/config" && ORVANEDIR=$P "$P/bin/gramc" -i orvane.m > "$T/gramc.out" 2>&1 )
rc=$?
[ "$rc" = 16 ] || fail "the installed gramc must end with 16 after a compile, not $rc: $(tail -5 "$T/gramc.out")"
( cd "$P" && ORVANEDIR=$P PATH=$P/bin:$PATH timeout 90 "$P/bin/stenk" > "$T/boot.out" 2>&1 < /dev/null ) ||
  fail "the installed stenk failed: $(tail -20 "$T/boot.out")"
halt() { ( cd "$P" && ORVANEDIR=$P timeout 60 "$P/bin/halst" -z > "$T/halt.out" 2>&1 < /dev/null ); }
body=$(curl -s --max-time 10 "http://127.0.0.1:$PORT/")
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$PORT/private/")
halt || fail "halst -z failed: $(tail -5 "$T/halt.out")"
[ "$body" = "installed node" ] || fail "the installed node did not serve the page: '$body'"
[ "$code" = 401 ] || fail "the installed node's guarded page answered $code, not 401"
grep -q "HALST: Orvane is down" "$T/halt.out" || fail "halst did not bring the node down: $(cat "$T/halt.out")"
wait_until 15 '[ -z "$(ovnode_pids "$P")" ]' || fail "the node's processes outlived halst: $(ovnode_pids "$P")"
echo "PASS: $TEST_NAME"
