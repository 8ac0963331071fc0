#!/usr/bin/env bash
# gaund writes one byte-exact service-table source per user server of the local node from a real
# compiled configuration, refuses a service name that is not a C identifier, and answers -h and
# unknown options with its usage and status 0.
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/gramc_env.bash"

GAUND="${OV_BUILD_DIR:?}/admin/gaund/gaund"
GOLDEN="${OV_SOURCE_DIR:?}/tests/unit/golden/gaund"
NODENAME=$(hostname | cut -d. -f1)
mkdir -p "$T/svct"

compile() {  # compile SERVICE-LINES: the node with two WEBSTD servers and the given services
  cat > "$T/config/svc.m" <<SRC
*DOMAIN
dom         DomainID = 0
*NODE
node1       NodeName = "$NODENAME",
            OrvaneDir = "$T",
            AppDir = "$T/appbin",
            MimetypesConfig = "",
            ShmKey = 40000
*SVRGROUP
wsg         SvrType = WEBSTD
*SERVER
svr1        SvgName = wsg
svr2        SvgName = wsg
*KIV_THREAD
node1       WorkerThreads = 2
*SERVICE
$1
SRC
  out=$(cd "$T/config" && "$GRAMC" -i svc.m -o ovconfig 2>&1)
  [ $? = 16 ] && [ -s "$T/config/ovconfig" ] || fail "gramc must compile the service configuration: $out"
}

compile 'a           SvrName = svr1
b           SvrName = svr1'
out=$("$GAUND" 2>&1); rc=$?
[ "$rc" = 0 ] || fail "gaund on a good configuration: status $rc: $out"
[ "$out" = $'SVC tables are successfully generated \nGST is successfully done ' ] || fail "gaund's closing lines: $out"
sed "s#/opt/ov/usrinc#${T}/usrinc#" "$GOLDEN/webstd_a_b_svctab.c" > "$T/want1.c"
cmp -s "$T/svct/svr1_svctab.c" "$T/want1.c" || fail "svr1's table must equal the golden file byte for byte:
$(diff "$T/want1.c" "$T/svct/svr1_svctab.c")"
grep -qxF '_svc_t _svc_tab[1]; ' "$T/svct/svr2_svctab.c" && grep -qxF 'int _svc_tab_size = 0;' "$T/svct/svr2_svctab.c" ||
  fail "a server without services gets a one-row table of size 0: $(cat "$T/svct/svr2_svctab.c")"

# The relative -f name is taken from the configuration directory.
rm -f "$T/svct/"*
( cd /tmp && "$GAUND" -f ovconfig > /dev/null ) && [ -s "$T/svct/svr1_svctab.c" ] || fail "-f ovconfig: no table written"

# A service name that is not a C identifier would become broken or different C code. The compiler
# takes no such name, so the compiled record is edited (another writer of the file could).
compile 'axb         SvrName = svr1'
python3 - "$T/config/ovconfig" <<'PY'
import sys
p = sys.argv[1]
data = open(p, 'rb').read()
assert b'axb\0' in data
open(p, 'wb').write(data.replace(b'axb\0', b'a-b\0'))
PY
rm -f "$T/svct/"*
out=$("$GAUND" 2>&1)
rc=$?
[ "$rc" = 1 ] || fail "a service named a-b: status $rc, expected 1"
grep -qF '[GST-00005] Service name (a-b) of server (svr1) is not a C identifier.' <<<"$out" || fail "a-b refused: $out"
[ ! -e "$T/svct/svr1_svctab.c" ] || fail "no table may be written for a server with a bad service name"

# A configuration without a NODE for this host: the compiler refuses to write one, so the node
# name is edited in the compiled file.
compile 'a           SvrName = svr1'
python3 - "$T/config/ovconfig" "$NODENAME" <<'PY'
import sys
p, name = sys.argv[1], sys.argv[2].encode()
data = open(p, 'rb').read()
assert name + b'\0' in data
open(p, 'wb').write(data.replace(name + b'\0', b'q' * len(name) + b'\0'))
PY
out=$("$GAUND" 2>&1)
[ $? = 1 ] && grep -qF "[GST-00003] Cannot find NODE with the current host name ($(hostname))" <<<"$out" ||
  fail "no NODE for this host: $out"

out=$("$GAUND" -h); rc=$?
[ "$rc" = 0 ] && [ "$(head -1 <<<"$out")" = "Usage: gaund [-hf]" ] || fail "-h: $out"
out=$("$GAUND" -q); rc=$?
[ "$rc" = 0 ] && [ "$(head -1 <<<"$out")" = "Usage: gaund [-hf]" ] || fail "unknown option: $out"
out=$(env -u ORVANEDIR -u ZOLT_WSDIR "$GAUND" 2>&1)
[ $? = 1 ] && grep -qF '[COM-00001]' <<<"$out" || fail "ORVANEDIR unset: $out"

echo "gaund-svctab: all checks passed"
