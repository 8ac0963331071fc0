#!/usr/bin/env bash
# The console's relay to another node: two booted nodes on this machine, each in its own UTS and
# IPC namespace with its own host name, installation, RacPort and ShmKey. korad on node1 prints
# node2's answer under "Msg from rnode(node2):"; nodeset confines the lines to node2; with node2's
# daemon stopped the console reports ADM-00012 and works on node1 alone; a node answering with an
# empty body gets "No msg from rnode".
TEST_NAME="console relay to another node"
source "$OV_SOURCE_DIR/tests/e2e/lib/fixture.bash"
B=${OV_BUILD_DIR:?OV_BUILD_DIR must name the build directory}
unshare --uts --ipc true 2>/dev/null || { echo "SKIP: $TEST_NAME: unshare is not permitted here"; exit 77; }
for p in admin/cfl/gramc admin/boot/stenk admin/down/halst mox/mox kiv/kiv pyl/pyl admin/admin/korad admin/rac/fenrod; do
  [ -x "$B/$p" ] || fail "$p is not built"
done

KEY_NODES=2
pick_key small || fail "no free ShmKey range"
PORTS=$(free_ports 6) || fail "no free ports"
IFS=, read -r L1 L2 N1 N2 R1 R2 <<< "$PORTS"
H1=orvr$$a
H2=orvr$$b
source "$OV_SOURCE_DIR/tests/e2e/lib/ns_nodes.bash"

# Each node's namespaces are held by a sleeping process; every command of the node enters them.
ns_nodes_start 2 "$H1" "$H2"
for k in 1 2; do
  for p in admin/boot/stenk admin/down/halst mox/mox kiv/kiv pyl/pyl admin/admin/korad admin/rac/fenrod; do
    ln -sf "$B/$p" "$T/n$k/bin/$(basename "$p")"
  done
done
wait_until 5 '[ "$(in_node 1 hostname)" = "$H1" ] && [ "$(in_node 2 hostname)" = "$H2" ]' || fail "namespaces not ready"

node_section() {
  local k=$1 host=$2 listen=$3 nport=$4 rport=$5
  cat <<CFG
node$k      NodeName = "$host",
            OrvaneDir = "$T/n$k",
            DocRoot = "$T/n$k/docs",
            AppDir = "$T/n$k/appbin",
            PathDir = "$T/n$k/path",
            ShmKey = $((KEY + 16 * (k - 1))),
            Kiv = 1,
            MaxUser = 16,
            Ip = "127.0.0.1",
            MimetypesConfig = "",
            NodePort = $nport,
            RacPort = $rport,
            Listen = "127.0.0.1:$listen"

CFG
}
{
  printf '*DOMAIN\ntestdom     DomainID = 0,\n            NKivChkTime = 60\n\n*NODE\n'
  node_section 1 "$H1" "$L1" "$N1" "$R1"
  node_section 2 "$H2" "$L2" "$N2" "$R2"
  printf '*KIV_THREAD\nnode1       WorkerThreads = 2\n'
} > "$T/n1/config/orvane.m"
( cd "$T/n1/config" && in_node 1 "$B/admin/cfl/gramc" -i orvane.m -o ovconfig > "$T/gramc.out" 2>&1 )
[ -s "$T/n1/config/ovconfig" ] || fail "gramc did not compile the domain: $(cat "$T/gramc.out")"
cp "$T/n1/config/ovconfig" "$T/n2/config/ovconfig"

fail_context() {
  for f in boot1 boot2 fenrod2 korad1 korad2 korad3 korad4; do
    [ -e "$T/$f.out" ] && { echo "--- $f"; tail -30 "$T/$f.out"; }
  done
}

for k in 1 2; do
  ( cd "$T/n$k" && in_node $k timeout 60 "$T/n$k/bin/stenk" -n node$k > "$T/boot$k.out" 2>&1 < /dev/null ) || fail "node$k did not boot"
done
( cd "$T/n2" && in_node 2 "$T/n2/bin/fenrod" > "$T/fenrod2.out" 2>&1 < /dev/null ) || fail "fenrod on node2 did not start"
grep -q "Fenrod is ready to listen on ($H2:$R2)" "$T/fenrod2.out" || fail "fenrod ready line"

# Every line goes to node2 too, and node2's console answers under its name.
( cd "$T/n1" && in_node 1 timeout 120 "$T/n1/bin/korad" -C "ci -s" > "$T/korad1.out" 2>&1 < /dev/null )
grep -q "KORAD for rnode (node2): starting to connect to RAC" "$T/korad1.out" || fail "no link to node2"
python3 - "$T/korad1.out" <<'PY' || fail "node2's answer to ci -s"
import sys
t = open(sys.argv[1]).read()
i = t.find("Msg from rnode(node2): \n")
if i < 0: sys.exit("no 'Msg from rnode(node2):' line")
rest = t[i:].split("\n", 1)[1]
if not rest.strip() or "No msg" in rest: sys.exit("empty answer from node2")
PY

# nodeset: the next lines run on node2 only, until nodeunset.
( cd "$T/n1" && in_node 1 timeout 120 "$T/n1/bin/korad" -C "nodeset node2; oi; nodeunset; oi" > "$T/korad2.out" 2>&1 < /dev/null )
python3 - "$T/korad2.out" <<'PY' || fail "nodeset steering"
import sys
t = open(sys.argv[1]).read()
def check(c, what):
    if not c: sys.exit("FAIL " + what)
check("Node is set to node2 \n" in t, "nodeset accepted")
set_part, _, after = t.partition("Node is unset\n")
check(after != "", "nodeunset ran in the console itself")
first_oi = set_part.split("oi\n", 1)[1] if "oi\n" in set_part else ""
check(first_oi.lstrip().startswith("Msg from rnode(node2): "), "under nodeset the line goes to node2 only: %r" % first_oi[:200])
check(first_oi.count("Orvane All Node Info") == 1, "under nodeset the line does not run locally")
check(after.count("Orvane All Node Info") == 2, "after nodeunset the line runs here and is relayed")
PY

# node2's daemon stopped: the link fails and the console works on node1 alone.
( cd "$T/n2" && in_node 2 "$T/n2/bin/fenrod" down > "$T/down2.out" 2>&1 ) || fail "fenrod down: $(cat "$T/down2.out")"
wait_until 10 '! ss -ltnH "( sport = :$R2 )" | grep -q ":$R2"' || fail "fenrod of node2 still listens"
( cd "$T/n1" && in_node 1 timeout 120 "$T/n1/bin/korad" -C "oi" > "$T/korad3.out" 2>&1 < /dev/null )
grep -q "\[ADM-00012\] Failed to connect to remote admin. node=node2, host=$H2 " "$T/korad3.out" || fail "no ADM-00012"
! grep -q "Msg from rnode" "$T/korad3.out" || fail "a line was relayed without a link"
grep -q "Orvane All Node Info" "$T/korad3.out" || fail "node1 did not answer alone"

# A daemon on node2's port whose remote console answers with an empty body: the console says
# there was no message from that node.
PYTHONPATH=$OV_SOURCE_DIR/tests/e2e/stubs python3 - "$R2" "$T/fake2.ready" <<'PY' &
import socket, sys
from rac_frontend import HDR, header
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1])))
srv.listen(1)
srv.settimeout(60)
open(sys.argv[2], "w").close()
c, _ = srv.accept()
c.settimeout(30)
def exact(n):
    data = b""
    while len(data) < n:
        chunk = c.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data
while True:
    h = exact(HDR.size)
    if h is None:
        break
    f = HDR.unpack(h)
    if f[15] > 0 and exact(f[15]) is None:
        break
    c.sendall(header(f[4] + 1000))
PY
wait_until 10 '[ -e "$T/fake2.ready" ]' || fail "the empty-answer daemon did not start"
( cd "$T/n1" && in_node 1 timeout 120 "$T/n1/bin/korad" -C "oi" > "$T/korad4.out" 2>&1 < /dev/null )
grep -qxF "No msg from rnode(node2) " "$T/korad4.out" || fail "an empty answer: $(cat "$T/korad4.out")"
grep -q "Orvane All Node Info" "$T/korad4.out" || fail "node1 did not answer beside the empty one"

for k in 1 2; do
  ( cd "$T/n$k" && in_node $k timeout 60 "$T/n$k/bin/halst" -z -n node$k > "$T/halt$k.out" 2>&1 < /dev/null )
  grep -q "HALST: Orvane is down" "$T/halt$k.out" || fail "node$k did not stop: $(tail -5 "$T/halt$k.out")"
done
ns_nodes_stop
echo "PASS: $TEST_NAME"
