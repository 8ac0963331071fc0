#!/usr/bin/env bash
# The guide's recipe for a changed setting (compile, `halst -G 30 -z`, `stenk`) with the node
# under load: a client sending requests without pause on a kept connection and a second client
# opening a new connection every 10 ms. The recipe brings the new node up, no reply either client
# had is cut, the kept connection ends after a reply that says "Connection: close" (not under a
# request it had sent), and the second client is refused only between the old node's end and the new node's
# listen, not for the graceful period. The figures it prints (refused connects, the refused
# window) are those the guide gives.
TEST_NAME="guide restart recipe under load"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

node_config 1
echo small > "$T/docs/small.txt"
node_boot
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "port $PORT not open"
ln -sf "$GRAMC" "$T/bin/gramc"
# A changed setting: the recipe compiles it, then restarts the node.
sed -i 's/^\(node1 *NodeName = .*\),$/\1, KeepAliveTimeout = 20,/' "$T/config/orvane.m"
grep -q "KeepAliveTimeout = 20" "$T/config/orvane.m" || fail "the test could not change a setting"

cat > "$T/recipe.sh" << EOF
export ORVANEDIR=$T PATH=$T/bin:\$PATH
cd \$ORVANEDIR/config && gramc -i orvane.m -o ovconfig; [ \$? -eq 16 ] && halst -G 30 -z && stenk
EOF
( cd "$T" && timeout 120 python3 "$OV_SOURCE_DIR/tests/e2e/lib/restart_clients.py" "$PORT" -- bash "$T/recipe.sh" ) \
  > "$T/figures" 2> "$T/recipe.out" || fail "the clients did not run: $(cat "$T/figures" "$T/recipe.out")"
cat "$T/figures"
fig() { sed -n "s/^$1=//p" "$T/figures"; }

[ "$(fig recipe_rc)" = 0 ] || fail "the recipe failed: $(tail -20 "$T/recipe.out")"
MOXPID=$(mox_pid)
[ -n "$MOXPID" ] || fail "no manager after the recipe"
[ -z "$(fig busy_cut)" ] || fail "$(fig busy_cut) replies to the busy client were cut"
[ -z "$(fig second_cut)" ] || fail "$(fig second_cut) replies to the second client were cut"
# The busy client's kept connection ended after a reply that said so, not under a request.
[ -n "$(fig busy_told_close)" ] || fail "no reply told the busy client Connection: close"
[ -z "$(fig busy_dropped)" ] || fail "the busy client's kept connection was closed under a request it had sent"
[ -n "$(fig refused_window)" ] || fail "the second client was never answered by the new node"
# The old node ended with its work, not with the graceful period.
[ "$(awk -v w="$(fig refused_window)" 'BEGIN { print (w < 15) }')" = 1 ] ||
  fail "the second client was refused for $(fig refused_window) s, as long as the graceful period"
node_halt
echo "PASS: $TEST_NAME"
