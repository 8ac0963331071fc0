#!/usr/bin/env bash
# Registration on the listener's socket is taken only from this node's handlers: a process that
# claims a handler index without being the process the manager recorded for it, an index outside
# the node, or a header of another kind is refused and closed, and gets no client; a registered
# handler that sends a message the listener does not handle gets 2101 with rcode 101 and keeps
# its link.
TEST_NAME="listener checks handler registrations"
MOX_ENV=$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash
source "$OV_SOURCE_DIR/tests/e2e/lib/pyl_env.bash"

simple_node 2
spawn_kiv -u 999
grep -q "^kivfd 0 .* reply msgtype=2101 rcode=101$" "$STUB_LOG" || fail "unhandled message not answered 2101/101"
[ "$(count_node PYL-00017)" -ge 1 ] || fail "unhandled message not reported with PYL-00017"

# Rows: the double's options, and the code the listener reports.
while IFS='|' read -r opts code; do
  : > "$T/one.log"
  # shellcheck disable=SC2086 # holds several options, split on purpose
  STUB_LOG=$T/one.log timeout 20 "$STUBS/stub_kivfd" -o $opts && fail "$opts: registration accepted"
  grep -q "reply none" "$T/one.log" || fail "$opts: expected the link closed, got $(cat "$T/one.log")"
  wait_until 5 '[ $(count_node "$code") -ge 1 ]' || fail "$opts: not reported with $code"
done <<'ROWS'
-P 1|PYL-00071\] Register request refused: the peer is not a KIV of this node. index=1
-P 0|PYL-00071\] Register request refused: the peer is not a KIV of this node. index=0
-P 2|PYL-00071\] Register request refused: the peer is not a KIV of this node. index=2
-P -1|PYL-00071\] Register request refused: the peer is not a KIV of this node. index=-1
-P 0 -T 9|PYL-00022\] Internal error. The register message contains unknown type. type=9
ROWS

# Every client still goes to the one real handler, whose link survived the unhandled message.
got=$(connect_many 6 "$NODEP" 0)
[ "$(echo "$got" | grep -c '^kiv=0$')" = 6 ] || fail "clients not all served by the registered handler: $got"
[ "$(count_node PYL-00021)" = 1 ] || fail "$(count_node PYL-00021) registrations accepted, expected 1"
echo "PASS: $TEST_NAME"
