#!/usr/bin/env bash
# A CFGADD whose body is not exactly its records is refused on the node it reaches and never goes
# on to the other manager: a 2 MiB body with a count of 0 is answered 2137, and the link between
# the two managers still carries the next, well-formed CFGADD afterwards.
TEST_NAME="CFGADD body bound on linked managers"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_nodes.bash"
PEER="python3 $OV_SOURCE_DIR/tests/e2e/stubs/node_peer.py"

make_nodes -j 1 -T 16
start_node 0
start_node 1
links_up() { [ "$(shmpeek 0 node 1)" = 1 ] && [ "$(shmpeek 1 node 0)" = 1 ]; }
wait_until 15 links_up || fail "links not up: node0 sees node1 $(shmpeek 0 node 1), node1 sees node0 $(shmpeek 1 node 0)"

# Bodies that do not match their count: nothing of them may reach node 1.
while IFS='|' read -r what opts; do
  # shellcheck disable=SC2086 # holds several options, split on purpose
  out=$(ORVANE_PATHDIR=$T/path/n0/ timeout 20 "$STUBS/stub_admcmd" -m 137 $opts -W 10000) ||
    fail "$what: client failed: $out"
  echo "$out" | grep -q "^answer msgtype=2137 " || fail "$what: answered $out"
done <<'CASES'
2 MiB body, count 0|-e 0 -B 2097152
one record and trailing bytes|-s tail1:svr0:0:5:0:0 -B 1
CASES
[ "$(shmpeek 0 svc tail1)" -lt 0 ] || fail "the record of a refused CFGADD was added"

# The link still carries a well-formed CFGADD; messages on it keep their order, so one that
# arrives proves that nothing before it broke the link.
out=$($PEER cfgadd "$T/path/n0/moxd" aftersvc) || fail "CFGADD client failed"
[ "$out" = "cfgadd reply 1137 rcode 0" ] || fail "well-formed CFGADD on node 0 answered: $out"
wait_until 10 '[ "$(shmpeek 1 svc aftersvc)" -ge 0 ]' || fail "CFGADD after the refused one did not reach node 1"
links_up || fail "a link went down: node0 sees node1 $(shmpeek 0 node 1), node1 sees node0 $(shmpeek 1 node 0)"
node_lines | grep -q "MOX-00190" && fail "a manager refused a node body: $(node_lines | grep MOX-00190)"
node_lines | grep -q "MOX-00171.*count=0, len=2097152" || fail "the refusal was not logged with its count and length"
echo "PASS: $TEST_NAME"
