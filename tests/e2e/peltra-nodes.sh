#!/usr/bin/env bash
# The web back end across nodes: three booted nodes on this machine, each in its own UTS and IPC
# namespace with its own host name, installation, RacPort and ShmKey, the other two with their
# remote administration daemons. Without `@` a command's node part holds every node's object,
# this node's first; `@node2` holds node2's alone; a node whose back end answers something that
# is not JSON gives the 500 object; a node whose daemon is gone gives "not connected".
TEST_NAME="peltra relay to the other nodes"
source "$OV_SOURCE_DIR/tests/e2e/lib/fixture.bash"
B=${OV_BUILD_DIR:?OV_BUILD_DIR must name the build directory}
unshare --uts --ipc true 2>/dev/null || { echo "SKIP: $TEST_NAME: unshare is not permitted here"; exit 77; }
command -v jq > /dev/null || fail "jq is not installed"
PROGS="admin/boot/stenk admin/down/halst mox/mox kiv/kiv pyl/pyl admin/peltra/peltra admin/rac/fenrod"
for p in admin/cfl/gramc $PROGS; do
  [ -x "$B/$p" ] || fail "$p is not built"
done

KEY_NODES=3
pick_key small || fail "no free ShmKey range"
PORTS=$(free_ports 9) || fail "no free ports"
IFS=, read -r L1 L2 L3 N1 N2 N3 R1 R2 R3 <<< "$PORTS"
LISTEN=("" "$L1" "$L2" "$L3")
NPORT=("" "$N1" "$N2" "$N3")
RPORT=("" "$R1" "$R2" "$R3")
HOST=("" "orvp$$a" "orvp$$b" "orvp$$c")
source "$OV_SOURCE_DIR/tests/e2e/lib/ns_nodes.bash"

ns_nodes_start 3 "${HOST[1]}" "${HOST[2]}" "${HOST[3]}"
for k in 1 2 3; do
  for p in $PROGS; do ln -sf "$B/$p" "$T/n$k/bin/$(basename "$p")"; done
done
wait_until 5 '[ "$(in_node 3 hostname)" = "${HOST[3]}" ]' || fail "namespaces not ready"

{
  printf '*DOMAIN\ntestdom     DomainID = 0,\n            NKivChkTime = 60\n\n*NODE\n'
  for k in 1 2 3; do
    cat <<CFG
node$k      NodeName = "${HOST[$k]}",
            OrvaneDir = "$T/n$k",
            DocRoot = "$T/n$k/docs",
            AppDir = "$T/n$k/appbin",
            PathDir = "$T/n$k/path",
            ShmKey = $((KEY + 16 * (k - 1))),
            Kiv = 1,
            MaxUser = 16,
            Ip = "127.0.0.1",
            MimetypesConfig = "",
            NodePort = ${NPORT[$k]},
            RacPort = ${RPORT[$k]},
            Listen = "127.0.0.1:${LISTEN[$k]}"

CFG
  done
  printf '*KIV_THREAD\nnode1       WorkerThreads = 2\n'
} > "$T/n1/config/orvane.m"
( cd "$T/n1/config" && in_node 1 "$B/admin/cfl/gramc" -i orvane.m -o ovconfig > "$T/gramc.out" 2>&1 )
[ -s "$T/n1/config/ovconfig" ] || fail "gramc did not compile the domain: $(cat "$T/gramc.out")"
cp "$T/n1/config/ovconfig" "$T/n2/config/ovconfig"
cp "$T/n1/config/ovconfig" "$T/n3/config/ovconfig"

fail_context() {
  for f in boot1 boot2 boot3 fenrod2 fenrod3 p1 p2 p3; do
    [ -e "$T/$f.out" ] && { echo "--- $f"; tail -30 "$T/$f.out"; }
  done
}

for k in 1 2 3; do
  ( cd "$T/n$k" && in_node $k timeout 60 "$T/n$k/bin/stenk" -n node$k > "$T/boot$k.out" 2>&1 < /dev/null ) || fail "node$k did not boot"
done
for k in 2 3; do
  ( cd "$T/n$k" && in_node $k "$T/n$k/bin/fenrod" > "$T/fenrod$k.out" 2>&1 < /dev/null ) || fail "fenrod on node$k did not start"
done

# peltra on node1 with a batch: its answer in OUT (checked as JSON), its log in $T/pN.err.
run() {
  local name=$1
  shift
  ( cd "$T/n1" && in_node 1 timeout 120 "$T/n1/bin/peltra" "$@" < /dev/null > "$T/$name.out" 2> "$T/$name.err" )
  OUT=$(cat "$T/$name.out")
  jq -e . "$T/$name.out" > /dev/null || fail "not JSON: $OUT ($(tail -5 "$T/$name.err"))"
}
check() { [ "$(printf '%s' "$OUT" | jq -c "$1")" = true ] || fail "$2: $1 over $OUT"; }

run p1 -C "st -v; @node2 st -v; @NODE3 oi; q"
check 'length == 4' "one object per piece"
check '[.[0].node[].name] == ["node1","node2","node3"]' "every node answers, this one first"
check '[.[0].node[] | has("data")] == [true,true,true]' "data objects from every node"
check '[.[1].node[].name] == ["node2"]' "@node2 holds node2 alone"
check '.[2].node[0].data.orvane.name == "node3"' "@ names are compared without case"
check '[.[3].node[].message] == ["peltra closed","peltra closed","peltra closed"]' "quit goes to every node"

# The back end of node3 answering text that is not JSON; node2's daemon gone.
wait_until 15 '[ -z "$(own_pgrep "^peltra -r")" ]' || fail "the remote back ends did not end"
ln -sf "$OV_SOURCE_DIR/tests/e2e/stubs/peltra_double.py" "$T/n3/bin/peltra"
( cd "$T/n2" && in_node 2 "$T/n2/bin/fenrod" down > "$T/down2.out" 2>&1 ) || fail "fenrod down: $(cat "$T/down2.out")"
wait_until 10 '! ss -ltnH "( sport = :$R2 )" | grep -q ":$R2"' || fail "fenrod of node2 still listens"
run p2 -C "oi"
check '.[0].node[0].name == "node1" and (.[0].node[0].data | type) == "object"' "node1 answers"
check '.[0].node[1].error == {"code":500,"message":"Internal server error: remote node(node2) is not connected"}' "node2 gone"
check '.[0].node[2].error == {"code":500,"message":"Internal server error: invalid answer from remote node(node3)"}' "bad JSON"
grep -q "WEBADM-00013.*node2" "$T/p2.err" || fail "no WEBADM-00013 for node2: $(cat "$T/p2.err")"

# shellcheck disable=SC2046 # a list of pids, split on purpose
kill $(own_pgrep "fenrod") 2> /dev/null
for k in 1 2 3; do
  ( cd "$T/n$k" && in_node $k timeout 60 "$T/n$k/bin/halst" -z -n node$k > "$T/halt$k.out" 2>&1 < /dev/null )
  grep -q "HALST: Orvane is down" "$T/halt$k.out" || fail "node$k did not stop: $(tail -5 "$T/halt$k.out")"
done
ns_nodes_stop
echo "PASS: $TEST_NAME"
