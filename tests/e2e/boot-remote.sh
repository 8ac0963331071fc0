#!/usr/bin/env bash
# Other nodes of the domain are booted and stopped through their remote administration daemon:
# RBOOT 208 / RDOWN 209 carry the tool's own command line (plus "-n <node> " when no node was
# named), the daemon's text is printed, and a refusal (2208, 2209) or no daemon fails the tool.
TEST_NAME="remote boot and shutdown"
BOOT_ENV=${BOOT_ENV:-$OV_SOURCE_DIR/tests/e2e/lib/boot_env.bash}
source "$BOOT_ENV"
RAC_DOUBLE=${RAC_DOUBLE:-$OV_SOURCE_DIR/tests/e2e/stubs/rac_double.py}
DOUBLE_PID=
trap '[ -n "$DOUBLE_PID" ] && kill "$DOUBLE_PID" 2>/dev/null; boot_cleanup' EXIT

# start_double REPLY_TYPE TEXT: the daemon double on loopback, on a free port the first time
# (PORT), then on the same one.
start_double() {
  rm -f "$T/port" "$T/got"
  # shellcheck disable=SC2086 # optional argument, absent when empty
  python3 "$RAC_DOUBLE" "$T" "$1" "$2" ${PORT:-} &
  DOUBLE_PID=$!
  wait_until 10 '[ -e "$T/port" ]' || fail "the daemon double did not start"
  PORT=$(cat "$T/port")
}
# check_request MSGTYPE TEXT: what the double received.
check_request() {
  wait "$DOUBLE_PID"
  DOUBLE_PID=
  local len=$(( ${#2} + 1 ))
  head -1 "$T/got" | grep -qx "msgtype=$1 rcode=0 len=$len" || fail "request header: $(head -1 "$T/got"), expected msgtype=$1 len=$len"
  tail -c +"$(( $(head -1 "$T/got" | wc -c) + 1 ))" "$T/got" | tr '\0' '@' > "$T/body"
  [ "$(cat "$T/body")" = "$2@" ] || fail "request body: '$(cat "$T/body")', expected '$2' and its NUL"
}

pick_key small || fail "no free ShmKey range"
PORT=
start_double 1208 "node2 booted"
# The compile stays on this node (GRAMC_ARGS): the double is for the tools.
GRAMC_ARGS="-n node1" write_node 1 "" "
*NODE
node2       NodeName = \"localhost\",
            OrvaneDir = \"$T\",
            PathDir = \"$T/path2\",
            ShmKey = $((KEY + 16)),
            Kiv = 1,
            RacPort = $PORT"

# Without -n: the local node boots here, the other one through its daemon with "-n node2 ".
run_tool boot "$STENK" -D
[ "$rc" = 0 ] || tool_fail boot "boot of both nodes"
check_request 208 "$STENK -D -n node2 "
grep -q "^Booting Orvane on node (node1) " "$T/boot.out" || tool_fail boot "the local node was not booted"
grep -qx "Remote booting node (node2)" "$T/boot.out" || tool_fail boot "no remote line"
grep -qx "node2 booted " "$T/boot.out" || tool_fail boot "the daemon's text is not printed"

# A refusal fails the boot; the command line already names the node.
start_double 2208 "no such thing"
run_tool refused "$STENK" -n node2
[ "$rc" = 1 ] || tool_fail refused "a 2208 answer must fail the boot"
check_request 208 "$STENK -n node2 "
grep -qx "no such thing " "$T/refused.out" || tool_fail refused "the refusal's text is not printed"

# Shutdown of the other node only, then of the local one only.
start_double 1209 ""
run_tool rdown "$HALST" -z -n node2
[ "$rc" = 0 ] || tool_fail rdown "halst -n node2"
check_request 209 "$HALST -z -n node2 "
grep -qx "HALST: rdown start for rnode (node2)" "$T/rdown.out" || tool_fail rdown "no rdown line"
grep -qx "No message from rnode (node2) " "$T/rdown.out" || tool_fail rdown "an empty answer is not reported"
start_double 2209 "busy"
run_tool rdown2 "$HALST" -z -n node2
[ "$rc" = 1 ] || tool_fail rdown2 "a 2209 answer must fail halst"
check_request 209 "$HALST -z -n node2 "

# No daemon at all.
run_tool nodaemon "$HALST" -z -n node2
[ "$rc" = 1 ] && grep -qx "\[DOWN-00005\] Failed to connect to remote node. node=node2, racport=$PORT " "$T/nodaemon.out" ||
  tool_fail nodaemon "no DOWN-00005"
run_tool nodaemon2 "$STENK" -n node2
[ "$rc" = 1 ] || tool_fail nodaemon2 "a boot without a daemon must fail"
grep -qx "\[BOOT-00018\] Error while remote-booting Orvane. connect failed. nodename=node2(localhost), racport=$PORT" \
  "$T/nodaemon2.out" || tool_fail nodaemon2 "no BOOT-00018"

run_tool down "$HALST" -z -n node1
[ "$rc" = 0 ] && grep -q "HALST: Orvane is down" "$T/down.out" || tool_fail down "halst -n node1"
wait_until 15 '[ "$(segments_left)" = 0 ]' || fail "segments left"
echo "PASS: $TEST_NAME"
