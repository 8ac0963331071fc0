#!/usr/bin/env bash
# The WebDAV compliance client against a node with the WebDAV methods allowed: the suites basic,
# copymove, props and http pass, except the tests that need properties to be set (PROPPATCH),
# which this server does not provide; each of those is named below, and any other failure, a
# suite that does not finish, or a named exception that stops failing fails the test.
TEST_NAME="WebDAV compliance suites (litmus) against a booted node"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v litmus > /dev/null || { echo "SKIP: $TEST_NAME: litmus is not installed"; exit 77; }

NODE_EXTRA='Method = "PUT,DELETE,MKCOL,COPY,MOVE,PROPFIND",'
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
mkdir -p "$T/docs/dav"

# Tests that fail only because no property can be set (no PROPPATCH here): propset and
# propmanyns send PROPPATCH, and the propget after propmanyns looks for the value it would have set.
PROPPATCH_TESTS="propset propmanyns propget"

( cd "$T" && TESTS="basic copymove props http" timeout 300 litmus -k "http://127.0.0.1:$PORT/dav/" ) \
  > "$T/litmus.out" 2>&1
# Progress lines are rewritten in place with carriage returns: the last form of each counts.
tr '\r' '\n' < "$T/litmus.out" | sed 's/\x1b\[[0-9;]*m//g' > "$T/litmus.txt"
grep -E '^ *[0-9]+\. |summary' "$T/litmus.txt"

for suite in basic copymove props http; do
  grep -q "^<- summary for \`$suite':" "$T/litmus.txt" || fail "litmus suite $suite did not finish"
done
# " 12. propget.................. FAIL (...)": the names of the tests that failed.
failed=$(sed -nE 's/^ *[0-9]+\. ([a-z_0-9]+)\.+ FAIL.*/\1/p' "$T/litmus.txt" | sort -u)
for t in $failed; do
  grep -qw "$t" <<< "$PROPPATCH_TESTS" || fail "litmus test $t failed: $(grep -E "^ *[0-9]+\. $t\.+ FAIL" "$T/litmus.txt")"
done
# An exception that no longer fails is no longer one: the list must shrink with it.
for t in $PROPPATCH_TESTS; do
  grep -qE "^ *[0-9]+\. $t\.+ FAIL" "$T/litmus.txt" || fail "litmus test $t no longer fails: drop it from the exceptions"
done
[ "$(grep -cE '^ *[0-9]+\. [a-z_0-9]+\.+ pass' "$T/litmus.txt")" -ge 40 ] || fail "litmus ran fewer tests than its suites hold"

node_halt
