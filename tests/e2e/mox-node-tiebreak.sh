#!/usr/bin/env bash
# Links opened from both sides at once: of the two, the one the higher-numbered node opened
# survives. A stand-in for the other node's manager opens its link while the manager's own
# NODE_REGISTER is still unanswered, once as node 1 against manager node 0 and once as node 0
# against manager node 1.
TEST_NAME="node link tie-break"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_nodes.bash"
PEER="python3 $OV_SOURCE_DIR/tests/e2e/stubs/node_peer.py"

make_nodes -j 1

# Manager is node 0, the stand-in node 1: the manager gives up its own link.
python3 -u "$OV_SOURCE_DIR/tests/e2e/stubs/node_peer.py" tiebreak-high 1 "$PORT1" "$PORT0" "$DOMAIN_ID" > "$T/peer1.out" 2>&1 &
PEER1=$!
wait_until 10 'grep -q listening "$T/peer1.out"' || fail "stand-in did not listen"
start_node 0
wait_until 20 'grep -q done "$T/peer1.out"' || fail "stand-in node 1 did not finish: $(cat "$T/peer1.out")"
grep -q "manager registers node=0 domain=$DOMAIN_ID" "$T/peer1.out" || fail "manager's NODE_REGISTER: $(cat "$T/peer1.out")"
grep -q "incoming answered True" "$T/peer1.out" || fail "node 1's link not answered: $(cat "$T/peer1.out")"
grep -q "manager link closed True" "$T/peer1.out" || fail "node 0 kept its own link: $(cat "$T/peer1.out")"
grep -q "incoming link answers ping True" "$T/peer1.out" || fail "node 1's link not kept: $(cat "$T/peer1.out")"
[ "$(shmpeek 0 node 1)" = 1 ] || fail "node 1 not up on node 0"
{ kill -9 "${NODE_PIDS[0]}" "$PEER1"; wait "${NODE_PIDS[0]}" "$PEER1"; } 2>/dev/null
remove_segments "$KEY"

# Manager is node 1, the stand-in node 0: the manager keeps its own link.
python3 -u "$OV_SOURCE_DIR/tests/e2e/stubs/node_peer.py" tiebreak-low 0 "$PORT0" "$PORT1" "$DOMAIN_ID" > "$T/peer0.out" 2>&1 &
wait_until 10 'grep -q listening "$T/peer0.out"' || fail "stand-in did not listen"
start_node 1
wait_until 20 'grep -q done "$T/peer0.out"' || fail "stand-in node 0 did not finish: $(cat "$T/peer0.out")"
grep -q "manager registers node=1 domain=$DOMAIN_ID" "$T/peer0.out" || fail "manager's NODE_REGISTER: $(cat "$T/peer0.out")"
grep -q "incoming closed True" "$T/peer0.out" || fail "node 1 accepted node 0's link: $(cat "$T/peer0.out")"
grep -q "own link answers ping True" "$T/peer0.out" || fail "node 1's own link not kept: $(cat "$T/peer0.out")"
[ "$(shmpeek 1 node 0)" = 1 ] || fail "node 0 not up on node 1"
echo "PASS: $TEST_NAME"
