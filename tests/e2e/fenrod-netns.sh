#!/usr/bin/env bash
# Who the daemon trusts by address, over a real link: fenrod runs in its own network namespace
# with node1's address; a second namespace, joined by a veth pair, holds node2's address and one
# that names no node. A peer from node2's address is served (a boot request, and a web admin
# registration 230 with its request 232 without any credential); a peer from the other address
# is closed without service. In anonymous mode (-a) that peer is served, and the daemon says so at
# start.
TEST_NAME="fenrod trusts another node's address"
source "$OV_SOURCE_DIR/tests/e2e/lib/fenrod_env.bash"
ip netns list > /dev/null 2>&1 && unshare --uts true 2> /dev/null ||
  { echo "SKIP: $TEST_NAME: network namespaces are not permitted here"; exit 77; }
GRAMC=$B/admin/cfl/gramc
[ -x "$GRAMC" ] || fail "gramc is not built"

# Names unique to this run: another test may build namespaces at the same time.
NSA=ovfa$$
NSB=ovfb$$
VA=ovfa$$v
VB=ovfb$$v
NET=10.$((RANDOM % 200 + 20)).$((RANDOM % 250))
A=$NET.1 B2=$NET.2 B3=$NET.3
teardown() {
  ip netns del "$NSA" 2> /dev/null
  ip netns del "$NSB" 2> /dev/null
}
trap 'cleanup; teardown' EXIT
ip netns add "$NSA" && ip netns add "$NSB" || fail "namespaces not created"
ip link add "$VA" netns "$NSA" type veth peer name "$VB" netns "$NSB" || fail "veth pair not created"
ip -n "$NSA" addr add "$A/24" dev "$VA"
ip -n "$NSB" addr add "$B2/24" dev "$VB"
ip -n "$NSB" addr add "$B3/24" dev "$VB"
for ns in "$NSA" "$NSB"; do ip -n "$ns" link set lo up; done
ip -n "$NSA" link set "$VA" up
ip -n "$NSB" link set "$VB" up
# A refused connection to node1's address proves the link carries packets.
reachable() {
  ip netns exec "$NSB" python3 -c "
import socket, sys
s = socket.socket()
s.settimeout(1)
try:
    s.connect(('$A', 9))
except ConnectionRefusedError:
    sys.exit(0)
except OSError:
    sys.exit(1)"
}
wait_until 10 reachable || fail "no link between the namespaces"

H1=orvf$$a
# The daemon attaches no segment: the keys only need to differ.
KEYBASE=$((40000 + RANDOM * 6))
cat > "$T/config/orvane.m" <<CFG
*DOMAIN
testdom     DomainID = 0

*NODE
node1       NodeName = "$H1",
            OrvaneDir = "$T",
            DocRoot = "$T",
            AppDir = "$T",
            PathDir = "$T/path",
            ShmKey = $((KEYBASE)),
            MimetypesConfig = "",
            Ip = "$A",
            RacPort = $PORT,
            Listen = "$A:$(free_ports 1)"

node2       NodeName = "orvf$$b",
            OrvaneDir = "$T",
            DocRoot = "$T",
            AppDir = "$T",
            PathDir = "$T/path",
            ShmKey = $((KEYBASE + 16)),
            MimetypesConfig = "",
            Ip = "$B2",
            RacPort = $PORT,
            Listen = "$B2:$(free_ports 1)"

*KIV_THREAD
node1       WorkerThreads = 2
CFG
# The compiler wants a NODE for the host it runs on.
( cd "$T/config" && unshare --uts sh -c "hostname $H1 && exec '$GRAMC' -i orvane.m -o ovconfig" > "$T/gramc.out" 2>&1 )
[ -s "$T/config/ovconfig" ] || fail "gramc did not compile the domain: $(cat "$T/gramc.out")"

# fenrod ARGS: the daemon in node1's network namespace under node1's host name, in the
# foreground so that the test holds its pid.
start() {
  # Emptied here, before the daemon starts: the wait below must not see the ready line of the
  # daemon started before this one, which the background start may not have cut away yet.
  : > "$T/fenrod.out"
  ip netns exec "$NSA" unshare --uts sh -c "hostname $H1 && cd '$T' && exec '$FENROD' -d -f '$T/config/ovconfig' $*" \
    > "$T/fenrod.out" 2>&1 < /dev/null &
  FENROD_PID=$!
  wait_until 10 'grep -q "is ready to listen on ($H1:$PORT)" "$T/fenrod.out"' || fail "fenrod did not start: $(cat "$T/fenrod.out")"
}
stop() {
  kill "$FENROD_PID" 2> /dev/null
  wait_until 10 '! kill -0 $FENROD_PID 2> /dev/null' || fail "fenrod did not stop"
}

# peer SOURCE SCRIPT: a front end in node2's namespace whose link leaves from SOURCE.
peer() {
  local src=$1
  shift
  ip netns exec "$NSB" env PYTHONPATH="$STUB_SRC" python3 - "$A" "$PORT" "$src" "$@"
}
PRELUDE='
import socket, sys, json
from rac_frontend import Peer
def link():
    p = Peer.__new__(Peer)
    p.s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10, source_address=(sys.argv[3], 0))
    return p
def check(c, what):
    if not c: sys.exit("FAIL " + what)
'

start
peer "$B2" <<<"$PRELUDE"'
p = link()
p.send(208, b"stenk -n node2\0", node=1)
m = p.read(10)
check(m and m["msgtype"] == 1208, "boot request from node2 answered: %r" % m)
w = link()
w.send(230, b"peltra -r\0", node=1)
m = w.read(15)
check(m and m["msgtype"] == 1230, "web admin registration from node2 needs no credential: %r" % m)
w.send(232, b"oi\0", node=1)
m = w.read(15)
check(m and m["msgtype"] == 1232 and m["body"].rstrip(b"\0") == b"peltra(-r): oi", "232 relayed: %r" % m)
' || fail "a peer from node2's address was not served"
grep -q "stenk -n node2" "$T/stenk.args" || fail "the boot request did not run stenk"
grep -q "^start -r" "$T/peltra.log" || fail "the web admin back end was not started: $(cat "$T/peltra.log")"

peer "$B3" <<<"$PRELUDE"'
p = link()
p.send(208, b"stenk -n stranger\0", node=1)
m = p.read(10)
check(m is None and p.closed(5), "a peer from an address of no node got %r" % m)
w = link()
w.send(230, b"peltra -r\0", node=1, name=b"nobody")
m = w.read(10)
check(m is None and w.closed(5), "a web admin registration without credential from a stranger got %r" % m)
' || fail "a peer from an address of no node was served"
! grep -q stranger "$T/stenk.args" || fail "a stranger's request ran the tool"
stop

start -a
grep -q "anonymous mode" "$T/fenrod.out" || fail "no warning for anonymous mode: $(cat "$T/fenrod.out")"
grep -q "Fenrod(anonymous) is ready to listen on ($H1:$PORT)" "$T/fenrod.out" || fail "anonymous ready line"
peer "$B3" <<<"$PRELUDE"'
p = link()
p.send(208, b"stenk -n stranger\0", node=1)
m = p.read(10)
check(m and m["msgtype"] == 1208, "anonymous mode serves every peer: %r" % m)
' || fail "anonymous mode refused a peer"
stop
echo "PASS: $TEST_NAME"
