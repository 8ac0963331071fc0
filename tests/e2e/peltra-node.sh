#!/usr/bin/env bash
# The web administration back end by hand on a real node: batches answered as one JSON array,
# the `@` errors, the refusals of the dispatcher, not-booted mode with a recording boot tool,
# the answers of the commands that change the node, and text that JSON must escape.
TEST_NAME="web administration back end peltra on one node"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

PELTRA=$B/admin/peltra/peltra
[ -x "$PELTRA" ] || fail "peltra is not built"
command -v jq > /dev/null || fail "jq is not installed"

node_config 1
cat >> "$T/config/orvane.m" <<'CFG'

*SVRGROUP
cgig        SvrType = CGI

*SERVER
svr1        SvgName = cgig,
            MinProc = 1,
            MaxProc = 2

*SERVICE
svc1        SvrName = svr1
CFG
( cd "$T/config" && ORVANEDIR=$T "$GRAMC" -i orvane.m -o ovconfig > "$T/gramc.out" 2>&1 )
grep -q "Successfully created" "$T/gramc.out" || fail "gramc refused the node: $(cat "$T/gramc.out")"

# peltra ARGS...: the answer (standard output) in OUT, the log lines in LOG, the status in RC.
# Every answer must be JSON.
run() {
  (cd "$T" && timeout 60 "$@" < /dev/null > "$T/peltra.out" 2> "$T/peltra.err")
  RC=$?
  OUT=$(cat "$T/peltra.out")
  LOG=$(cat "$T/peltra.err")
  jq -e . "$T/peltra.out" > /dev/null || fail "not JSON: $OUT (log: $LOG)"
}
# jq FILTER must print true over OUT.
check() { [ "$(printf '%s' "$OUT" | jq -c "$1")" = true ] || fail "$2: $1 over $OUT (log: $LOG)"; }
err() { printf '{"code":%s,"message":"%s"}' "$1" "$2"; }

# Not booted: only boot, down and quit run; the recording boot tool gets the words and the
# start-up -f name, and its status decides.
mkdir -p "$T/fakebin/bin"
printf '#!/bin/sh\necho "$(basename "$0") args: $*" | tee -a "%s"\n[ "$1" != -b ]\n' "$T/tools.log" > "$T/fakebin/bin/stenk"
cp "$T/fakebin/bin/stenk" "$T/fakebin/bin/halst"
chmod +x "$T/fakebin/bin/stenk" "$T/fakebin/bin/halst"
run env ORVANEDIR="$T/fakebin" "$PELTRA" -l -f "$ORVANE_CONFIG" -C "ci; boot -T; boot -b; boot -h; down; down -z; q"
[ $RC = 0 ] || fail "quit ended with $RC"
check "length == 7" "one object per piece"
check '.[0] == {"command":"ci","node":[{"name":"node1","error":'"$(err 400 "Bad request: Orvane is not started: only boot command is allowed")"'}]}' "not booted"
# The recording tool boots nothing: the registration after it fails.
check '.[1].node[0].error == '"$(err 500 "Internal server error: failed to register to MOX")" "boot without a node"
grep -qxF "stenk args: -T -f $ORVANE_CONFIG" "$T/tools.log" || fail "boot did not run stenk with -f: $(cat "$T/tools.log")"
check '.[2].node[0].error.code == 500 and (.[2].node[0].error.message | startswith("Internal server error: stenk return with an error (1)\nstenk args: -b"))' "failing tool"
check '.[3].node[0].error == '"$(err 400 "Bad request: -V or -h option is not allowed for stenk command")" "boot -h"
check '.[4].node[0].error == '"$(err 400 "Bad request: -z option is required for halst command")" "down alone"
check ".[5].node[0].message == \"halst args: -z -f $ORVANE_CONFIG\n\"" "down -z runs halst"
check '.[6].node[0].message == "peltra closed"' "quit"

node_boot -T
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"

# A batch: one array, one object per piece, pieces split before any runs.
run "$PELTRA" -l -C "st -v; ci -s;  oi ; q"
check 'map(.command) == ["st -v","ci -s","oi","q"]' "commands trimmed, in order"
check '.[0].node[0].name == "node1" and (.[0].node[0].data | type) == "object"' "st -v data object"
check '.[1].node[0].data.kiv == [[0,0,0,0],["total",0,0,0]]' "ci -s: one running handler and the total"
check '.[2].node[0].data.orvane.name == "node1" and .[2].node[0].data.orvane.nodecount == 1' "orvaneinfo"
check '.[3].node[0].message == "peltra closed"' "quit in a batch"

# Dispatcher and @ errors, each text as the front ends read it.
run "$PELTRA" -l -C '@ st; @node1; @nodeX st; frob 1; st -v a"b\; ts -v; help ci; help 1 2; shmi'
check '.[0].node[0].error == '"$(err 400 "Bad request: node name is missing after '@'")" "@ without a name"
check '.[1].node[0].error == '"$(err 400 "Bad request: no command was specified")" "@ without a command"
check '.[2].node[0].error == '"$(err 400 "Bad request: invalid node name (nodeX)")" "@ unknown node"
check '.[3].node[0].error == '"$(err 400 "Bad request: unknown command (frob 1)")" "unknown command"
check '.[4].command == "st -v a\"b\\"' "quote and backslash kept in command"
check '.[5].domain.name == "testdom" and (.[5].domain.node[0].server[0] | .name == "svr1" and (.service | map(.name) | index("svc1")) != null)' "ts -v under its domain lists the service"
check '.[6].node[0].command[0].name == "cliinfo" and (.[6].node[0].command[0].usage | startswith("Usage: cliinfo"))' "help ci"
check '.[7].node[0].error.message | startswith("Bad request: invalid help command\nUsage: help")' "help with two words"
check '.[8].node[0].error == '"$(err 400 "Bad request: command(shmi) is deprecated")" "shminfo"

# The sub administrator runs only its rows.
run "$PELTRA" -l -s -C "sp -v svr1; ci -s"
check '.[0].node[0].error == '"$(err 400 "Bad request: not allowed command(sp) in the sub admin")" "sub admin refusal"
check '.[1].node[0].data.kiv | length == 2' "sub admin runs ci"

# Commands that change the node.
run "$PELTRA" -l -C "set -v svr1 mq -1; set -v svr1 mq 7; set -v svr1; sp -v svr1; sp -v svr1; rs -v svr1; rs -v svr1; sp -x svr1; set -v svr1 lbf 2; set -n node1 cs 0"
check '.[0].node[0].error == '"$(err 400 "Bad request: invlaid value")" "value out of range"
printf '%s\n' "$LOG" | grep -qxF "[WEBADM-00084] MaxQCount (-1) must be a non-negative integer (0 = disable). " ||
  fail "the range line is not logged: $LOG"
check '.[1].node[0].message == "New value(7) is set for section=SERVER, name=svr1, field=mq"' "set"
check '.[2].node[0].error == '"$(err 400 "Bad request: field name and value are required")" "set without value"
check '.[3].node[0].message == "server(svr1) is suspended"' "suspend"
check '.[4].node[0].error == '"$(err 400 "Bad request: server(svr1) already suspended")" "second suspend"
check '.[5].node[0].message == "server(svr1) is resumed"' "resume"
check '.[6].node[0].error == '"$(err 400 "Bad request: server(svr1) already resumed")" "second resume"
check '.[7].node[0].error == '"$(err 400 "Bad request: unknown suspend command option (-x)")" "unknown option"
check '.[8].node[0].error == '"$(err 400 "Bad request: unknown set command option (-v)")" "no lbf here"
check '.[9].node[0].message == "New value(0) is set for section=NODE, name=node1, field=cs"' "cs"

# Commands the handlers carry out.
run "$PELTRA" -l -C "cl; cl off; cl off; cl on; cl up; logsync; cachelist x"
check '.[0].node[0].message == "current clilisten status is READY"' "clilisten status"
check '.[1].node[0].message == "clilisten is blocked"' "cl off"
check '.[2].node[0].error == '"$(err 400 "Bad request: clilisten is already blocked")" "second cl off"
check '.[3].node[0].message == "clilisten is resumed"' "cl on"
check '.[4].node[0].error == '"$(err 400 "Bad request: unknown clilisten command option (up)")" "cl up"
# The fixture's node keeps no log buffers: its handlers may refuse the sync; either answer has its form.
check '.[5].node[0] | .message == "all logs are synced" or .error == '"$(err 400 "Bad request: MOX indicates LOGSYNC failed")" "logsync"
check '.[6].node[0].error == '"$(err 400 "Bad request: invalid cachelist command")" "cachelist with a word"

# Queues, loggers, statistics, clients, caches and programs, with the web texts.
run "$PELTRA" -l -C "qp -v svr1; qp -s nosvc; ll .kiv -l debug; ll .kiv -o dcW,dsR; ll .kiv -rs 60; restat -v svr*; restat -v nosuch; restat -a; ds -h 0 -i 100000; ds -h 3 -a; cr -h -u /x*; rbs $T/none svr1; rbs $T/config svr1"
check '.[0].node[0].message == "q for server(svr1) is purged: purged_count=0"' "qpurge"
check '.[1].node[0].error == '"$(err 400 "Bad request: invalid service name")" "qpurge of an unknown service"
check '.[2].node[0].message == "loglevel changed for logger(.kiv): level=debug"' "ll -l"
check '.[3].node[0].message == "loglevel changed for logger(.kiv): options=dcW,dsR"' "ll -o"
check '.[4].node[0].message == "loglevel changed for logger(.kiv): RotatebySeconds=60"' "ll -rs"
check '.[5].node[0].message | test("^Server\\(svr1\\) statistics cleared: [0-9]+$")' "restat of a server pattern"
check '.[6].node[0].error == '"$(err 400 "Bad request: invalid server name (nosuch)")" "restat of no server"
check '.[7].node[0].message | test("^Statistics cleared: [0-9]+$")' "restat -a"
check '.[8].node[0].message == "client(kiv0, idletime>100000) are disconnected"' "discon by idle time"
check '.[9].node[0].error == '"$(err 400 "Bad request: invalid kiv index (3)")" "discon of a handler not started"
printf '%s\n' "$LOG" | grep -qF "[WEBADM-00056] discon: KIV 3 has not started. " || fail "discon line not logged: $LOG"
check '.[10].node[0] | .message == "\u0027/x*\u0027 cache ( HTML ) is refreshed" or .error.message == "Bad request: MOX indicates CACHEREFRESH failed"' "cacherefresh"
check '.[11].node[0].error == '"$(err 400 "Bad request: server program ($T/none) not found")" "rebootsvr of a missing program"
check '.[12].node[0].error == '"$(err 400 "Bad request: server program ($T/config) not executable")" "rebootsvr of a directory"

# Options: the combinations refused with the usage end with 0.
(cd "$T" && "$PELTRA" -l -r > "$T/usage.out" 2> /dev/null); RC=$?
[ $RC = 0 ] || fail "-l -r ended with $RC"
grep -q '^Usage: korad \[-n node_name | -l\]' "$T/usage.out" || fail "-l -r usage: $(cat "$T/usage.out")"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
