#!/usr/bin/env bash
# Two managers of one domain, each in its own UTS namespace, link up: each marks the other up in
# its node rows, a service added by CFGADD on node 0 appears in node 1's service table, and a
# NODE_REGISTER with another domain id or from an address other than the node's is closed
# unanswered with MOX-00045. A handler start on one node reaches the other node's handlers.
TEST_NAME="manager-to-manager links"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_nodes.bash"
PEER="python3 $OV_SOURCE_DIR/tests/e2e/stubs/node_peer.py"

make_nodes -j 1 -T 16
start_node 0
start_node 1

# Node 1 connected to node 0 at its start (node 0 found nobody listening at its own start).
wait_until 15 '[ "$(shmpeek 0 node 1)" = 1 ] && [ "$(shmpeek 1 node 0)" = 1 ]' ||
  fail "links not up: node0 sees node1 $(shmpeek 0 node 1), node1 sees node0 $(shmpeek 1 node 0)"
[ "$(shmpeek 0 node 0)" = 1 ] && [ "$(shmpeek 1 node 1)" = 1 ] || fail "a node does not mark itself up"

# A handler of node 0 reporting ready is announced to node 1, which tells its own handlers.
# shellcheck disable=SC2030,SC2031 # each handler gets its own directory in its own subshell
( export ORVANE_PATHDIR=$T/path/n1/; spawn "$T/n1/bin/kiv" )
wait_until 10 '[ $(registrations kiv) -ge 1 ]' || fail "handler of node 1 did not register"
# shellcheck disable=SC2030,SC2031 # each handler gets its own directory in its own subshell
( export ORVANE_PATHDIR=$T/path/n0/; spawn "$T/n0/bin/kiv" -u 153 )
wait_until 10 'grep -q "msg msgtype=118 rcode=0 cd=0 " "$STUB_LOG"' ||
  fail "node 1's handler not told of node 0's handler start: $(grep msgtype "$STUB_LOG")"

# CFGADD on node 0 reaches node 1's segment 1.
out=$($PEER cfgadd "$T/path/n0/moxd" linksvc) || fail "CFGADD client failed"
[ "$out" = "cfgadd reply 1137 rcode 0" ] || fail "CFGADD on node 0 answered: $out"
[ "$(shmpeek 0 svc linksvc)" -ge 0 ] || fail "CFGADD did not add the service on node 0"
wait_until 10 '[ "$(shmpeek 1 svc linksvc)" -ge 0 ]' || fail "service added on node 0 not in node 1's table"

# A NODE_REGISTER from another domain is closed without an answer.
out=$($PEER register 1 "$PORT0" 99)
[ "$out" = "register closed" ] || fail "foreign domain id: $out"
wait_until 5 'node_lines | grep -q "MOX-00045.*domainid=99, nodeno=1"' || fail "MOX-00045 not logged for the foreign domain"
# ... and so is one with the right domain id from an address not configured for that node.
out=$($PEER register 1 "$PORT0" "$DOMAIN_ID" 127.0.0.2)
[ "$out" = "register closed" ] || fail "wrong source address: $out"
wait_until 5 'node_lines | grep -q "MOX-00045.*peer_addr=127.0.0.2"' || fail "MOX-00045 not logged for the wrong address"
# The refused attempts left the real link alone.
[ "$(shmpeek 0 node 1)" = 1 ] || fail "refused registration disturbed the link"

# A whole-node DOWN of node 1 tells node 0 (NODE_UNREGISTER: row status 5).
: > "$T/down.log"
STUB_LOG=$T/down.log ORVANE_PATHDIR=$T/path/n1/ timeout 60 "$STUBS/stub_down" -s 0 || fail "shutdown stub failed"
wait_until 10 '[ "$(shmpeek 0 node 1)" = 5 ] || [ "$(shmpeek 0 node 1)" = 0 ]' || fail "node 0 not told of node 1's shutdown"
echo "PASS: $TEST_NAME"
