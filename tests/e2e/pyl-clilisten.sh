#!/usr/bin/env bash
# Client-listen blocking: a listener started with -B keeps its client ports closed when a handler
# registers until CLILISTEN re-opens them (1143); a virtual host blocked by index stays closed
# through a re-open of every point (-1) and opens with its own index; the client-listen rows
# record it; the handlers get the manager's copy of each command.
TEST_NAME="client-listen blocking by command"
MOX_ENV=$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash
source "$OV_SOURCE_DIR/tests/e2e/lib/pyl_env.bash"

NODEP=$(free_port); V0=$(free_port); V1=$(free_port); V2=$(free_port)
compile_node "            Kiv = 1,
            Listen = \"127.0.0.1:$NODEP\"" "*VHOST
vh0         HostName = \"vh0.test\",
            Listen = \"127.0.0.1:$V0\"
vh1         HostName = \"vh1.test\",
            Listen = \"127.0.0.1:$V1\"
vh2         HostName = \"vh2.test\",
            Listen = \"127.0.0.1:$V2\""
start_mox
start_pyl -B
spawn_kiv
sleep 1
for p in $NODEP $V0 $V1 $V2; do is_listening "$p" && fail "port $p open under -B before any CLILISTEN"; done

# cmd INDEX FLAGS: CLILISTEN through the manager, as an administrator sends it; prints the answer.
cmd() { "$STUBS/stub_admcmd" -m 143 -a 0 -c "$1" -f "$2" -W 5000; }
open_set() { local p s=; for p in $NODEP $V0 $V1 $V2; do is_listening "$p" && s="$s$p "; done; echo "$s"; }

out=$(cmd -1 1)
echo "$out" | grep -q "^answer msgtype=1143 " || fail "re-open under -B not answered with 1143: $out"
wait_until 5 '[ "$(open_set)" = "$NODEP $V0 $V1 $V2 " ]' || fail "re-open did not open every client port: $(open_set)"
grep -q "clilisten flags=1 cd=-1" "$STUB_LOG" || fail "the handler did not get its copy of CLILISTEN"

# Rows: each case is the command (index, flags), the ports open afterwards and a state row
# (index 3 is the node itself; -1 writes the node's status).
while IFS='|' read -r index flags want row status; do
  out=$(cmd "$index" "$flags")
  echo "$out" | grep -q "^answer msgtype=1143 " || fail "CLILISTEN $index/$flags not answered with 1143: $out"
  wait_until 5 '[ "$(open_set)" = "$want" ]' || fail "after CLILISTEN $index/$flags: open '$(open_set)', expected '$want'"
  # shellcheck disable=SC2086 # a row of words, split on purpose
  [ "$(peek $row)" = "$status" ] || fail "after CLILISTEN $index/$flags: $row is $(peek $row), expected $status"
done <<ROWS
2|0|$NODEP $V0 $V1 |clilisten 2|25
-1|1|$NODEP $V0 $V1 |clilisten 2|25
2|1|$NODEP $V0 $V1 $V2 |clilisten 2|1
3|0|$V0 $V1 $V2 |clilisten 3|25
-1|0||node 0|25
3|1|$NODEP |clilisten 3|1
-1|1|$NODEP $V0 $V1 $V2 |node 0|1
ROWS

# A query (rcode non-zero) changes nothing.
out=$("$STUBS/stub_admcmd" -m 143 -a 1 -c -1 -f 0 -W 5000)
echo "$out" | grep -q "^answer msgtype=1143 " || fail "query not answered: $out"
[ "$(open_set)" = "$NODEP $V0 $V1 $V2 " ] || fail "a query closed ports: $(open_set)"
# Clients still reach the handler through a re-opened port.
connect_many 1 "$V2" 0 | grep -q "^kiv=0" || fail "no client hand-off through a re-opened port"
echo "PASS: $TEST_NAME"
