#!/usr/bin/env bash
# stenk boots a node in order (manager, listener, handlers, then the servers) with the command
# lines and environment the programs expect; a second boot is refused; -s adds processes up to
# MaxProc; halst asks before stopping, counts down with -w, and stops the node with one line per
# process.
TEST_NAME="boot and shutdown of a node"
BOOT_ENV=${BOOT_ENV:-$OV_SOURCE_DIR/tests/e2e/lib/boot_env.bash}
source "$BOOT_ENV"

printf 'FOO_FROM_ENVFILE=bar\nORVANE_PATHDIR=/nowhere\n' > "$T/node.env"
write_node 2 ",
            EnvFile = \"$T/node.env\",
            KivOpt = \"-r 0\""

run_tool boot "$STENK"
[ "$rc" = 0 ] || tool_fail boot "the node did not boot"
# The progress lines come in start order.
order=$(grep -o "^Starting [A-Z]*" "$T/boot.out" | tr '\n' ' ')
[ "$order" = "Starting MOX Starting PYL Starting KIV Starting KIV Starting SVR " ] || tool_fail boot "start order: $order"
grep -q "^Booting Orvane on node (node1) $" "$T/boot.out" || tool_fail boot "no Booting line"
grep -q "^Starting SVR(cravel) at " "$T/boot.out" || tool_fail boot "server line"
wait_until 10 '[ $(registrations svr) -ge 1 ]' || fail "the CGI server did not register"

# Command lines: one row per started program, as the program sees it.
BOOTPID=$(grep -o -- "-b [0-9]*" "$STUB_ARGS/$(started pyl | head -1)" 2>/dev/null | head -1)
[ -z "$BOOTPID" ] && BOOTPID=$(argv_of "$(started pyl | head -1)" | grep -o -- "-b [0-9]*")
P=${BOOTPID#-b }
while IFS='|' read -r kind expected; do
  for f in $(started "$kind"); do
    got=$(argv_of "$f")
    [ "$got" = "$expected" ] || fail "$kind command line: '$got', expected '$expected'"
  done
done <<CASES
pyl|pyl -l 0x2 -I testdom_$P -b $P
kiv|kiv -l 0x2 -I testdom_$P -b $P -r 0
svr|cravel -l 0x2 -I testdom_$P -b $P -s cgisvr
CASES
[ "$(started kiv | wc -l)" = 2 ] || fail "handlers started: $(started kiv | wc -l)"
MOXP=$(mox_pid)
[ -n "$MOXP" ] || fail "no manager in the PID file"
got=$(tr '\0' ' ' < "/proc/$MOXP/cmdline" | sed 's/ $//')
[ "$got" = "$T/bin/mox -l 0x2 -I testdom_$P -b $P" ] && fail "argument 0 of the manager is its path"
[ "$got" = "mox -l 0x2 -I testdom_$P -b $P" ] || fail "manager command line: '$got'"

# Environment: the node's EnvFile first, then the four variables, which win over it.
f=$(started kiv | head -1)
for v in "FOO_FROM_ENVFILE=bar" "ORVANEDIR=$T/" "ORVANE_CONFIG=$T/config/ovconfig" "ORVANE_PATHDIR=$T/path/"; do
  env_of "$f" | grep -qx "$v" || fail "handler environment lacks $v: $(env_of "$f" | grep -E 'ORVANE|FOO')"
done
env_of "$f" | grep -q "^ORVANE_IPCBASEPORT=" && fail "ORVANE_IPCBASEPORT set without IPCBasePort"

# A second boot is refused, with -T as well.
for args in "" "-T"; do
  run_tool again "$STENK" $args
  [ "$rc" = 1 ] || tool_fail again "second boot $args"
  grep -qx "\[BOOT-00006\] Orvane is already running. " "$T/again.out" || tool_fail again "no BOOT-00006 for '$args'"
done
[ "$(started kiv | wc -l)" = 2 ] || fail "a refused boot started handlers"

# -s adds processes to the running node, up to MaxProc (1 running + 2 + 2 > 4).
run_tool add "$STENK" -s cgisvr -k 2
[ "$rc" = 0 ] || tool_fail add "stenk -s cgisvr -k 2"
[ "$(grep -c '^Starting SVR(cravel)' "$T/add.out")" = 2 ] || tool_fail add "two server starts"
wait_until 10 '[ $(registrations svr) -ge 3 ]' || fail "the added servers did not register"
run_tool over "$STENK" -s cgisvr -k 2
[ "$rc" = 1 ] || tool_fail over "beyond MaxProc"
grep -q "^\[BOOT-00007\] Too many server processes or connections. Cannot boot server (cgisvr:cgisvr). .*Maximum number of processes (connections)=4, node=0, server=0, current processes=3, new processes=2$" \
  "$T/over.out" || tool_fail over "no BOOT-00007"
grep -q "^Starting" "$T/over.out" && tool_fail over "a process started beyond MaxProc"
run_tool none "$STENK" -s nosuch
[ "$rc" = 0 ] || tool_fail none "an unknown server name is not a failure"
grep -q "\[BOOT-00009\] Cannot find server (nosuch) in the configuration." "$T/none.out" || tool_fail none "no BOOT-00009"

# halst without options asks; "n" cancels.
echo n | env "$(export_marker)" timeout 20 "$HALST" > "$T/ask.out" 2>&1
rc=$?
[ $rc = 1 ] || tool_fail ask "a cancelled halst"
[ "$(cat "$T/ask.out")" = "Do you really want to shut down Orvane? (y : n): halst is canceled." ] || tool_fail ask "dialogue"
kill -0 "$MOXP" 2>/dev/null || fail "the node stopped after a cancel"

# halst -z -w 8: 8, then 5 to 1, then one line per stopped process.
run_tool down "$HALST" -z -w 8
[ $rc = 0 ] || tool_fail down "halst -z -w 8"
count=$(grep -o "^Will be down after [0-9]* seconds" "$T/down.out" | awk '{print $5}' | tr '\n' ' ')
[ "$count" = "8 5 4 3 2 1 " ] || tool_fail down "countdown: $count"
lines=$(grep -o "HALST: [A-Z]*([a-z]*:[0-9]*) downed\|HALST: [A-Z]* downed\|HALST: Orvane is down" "$T/down.out" | sed 's/:[0-9]*)/)/' | tr '\n' ';')
expected="HALST: SERVER(cgisvr) downed;HALST: SERVER(cgisvr) downed;HALST: SERVER(cgisvr) downed;HALST: PYL downed;HALST: KIV downed;HALST: KIV downed;HALST: MOX downed;HALST: Orvane is down;"
[ "$lines" = "$expected" ] || tool_fail down "shutdown lines: $lines"
grep -q "^HALST for node(node1) is starting: $" "$T/down.out" || tool_fail down "no starting line"
wait_until 15 '! kill -0 $MOXP 2>/dev/null' || fail "manager still running after halst"
[ "$(segments_left)" = 0 ] || fail "segments left after halst"

# With the node down, halst reports it and fails.
run_tool notrunning "$HALST" -z
[ $rc = 1 ] || tool_fail notrunning "halst on a stopped node"
grep -qx "\[DOWN-00011\] Orvane is not running. " "$T/notrunning.out" || tool_fail notrunning "no DOWN-00011"
echo "PASS: $TEST_NAME"
