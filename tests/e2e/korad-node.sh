#!/usr/bin/env bash
# The console against a real node booted by stenk: the batch texts of the commands the manager
# answers itself, the monitor and sub-administrator refusals, not-booted mode (before the boot,
# after a crash of the node, and the boot command that registers), and a failing boot tool.
TEST_NAME="console korad and dalv on a real node"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

KORAD=$B/admin/admin/korad
DALV=$B/admin/admin/dalv
[ -x "$KORAD" ] && [ -x "$DALV" ] || fail "korad or dalv is not built"

node_config 1
cat >> "$T/config/orvane.m" <<'CFG'

*SVRGROUP
cgig        SvrType = CGI

*SERVER
svr1        SvgName = cgig,
            MinProc = 1,
            MaxProc = 2
svr2        SvgName = cgig,
            MinProc = 1,
            MaxProc = 2

*SERVICE
svc1        SvrName = svr1

*URI
uri1        URI = "/u/",
            SvrType = CGI
CFG
( cd "$T/config" && ORVANEDIR=$T "$GRAMC" -i orvane.m -o ovconfig > "$T/gramc.out" 2>&1 )
grep -q "Successfully created" "$T/gramc.out" || fail "gramc refused the node: $(cat "$T/gramc.out")"

# korad ARGS...: output (prompt lines removed) in OUT, exit status in RC.
# The output goes to a file: programs the boot tool starts keep a pipe open.
run() {
  (cd "$T" && timeout 30 "$@" < /dev/null > "$T/korad.out" 2>&1)
  RC=$?
  OUT=$(sed 's/^\$\$[0-9]* node1 ([a-z]*) \[[-0-9T:]*\]: .*$//' "$T/korad.out" | grep -v '^$')
}
expect() { printf '%s\n' "$OUT" | grep -qxF -- "$1" || fail "$2: expected '$1' in: $OUT"; }

# Not booted: only boot runs; quit ends the console with 0.
run "$KORAD" -l -C "ci -s; quit"
expect "[ADM-00017] Orvane has not booted. " "not-booted start"
expect "Orvane is not booted: only boot command is accepted" "not-booted refusal"
[ $RC = 0 ] || fail "quit in not-booted mode ended with $RC"

# A boot tool that fails makes boot fail; the console stays unregistered.
mkdir -p "$T/fakebin/bin"
printf '#!/bin/sh\necho "stenk args: $*"\nexit 1\n' > "$T/fakebin/bin/stenk"
chmod +x "$T/fakebin/bin/stenk"
run env ORVANEDIR="$T/fakebin" "$KORAD" -l -f "$ORVANE_CONFIG" -C "boot -T; boot -n node1; ci -s"
expect "stenk args: -T -f $ORVANE_CONFIG" "boot passes the words and the -f name"
expect "Option error: unrecognized option: -n" "boot option check"
expect "boot arguments error" "boot option check"
expect "Orvane is not booted: only boot command is accepted" "failed boot leaves not-booted mode"

# boot runs stenk and registers: the next command runs on the booted node.
run "$KORAD" -l -C "boot -T; ci -s; boot"
printf '%s\n' "$OUT" | grep -q "^Starting MOX" || fail "boot did not run stenk: $OUT"
expect "  All        0           0        0            0" "ci -s after boot"
expect "boot is not supported" "boot on a booted node"
MOXPID=$(mox_pid)
[ -n "$MOXPID" ] || fail "no manager after the console's boot"
S1=$(seg_bytes "$KEY")
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"

# The manager's own answers, byte for byte.
run "$KORAD" -l -C "sp -s svc1; sp -s svc1; rs -s svc1; rs -s svc1; restat -a svr1; restat -v svr*; frob; cl off; cl off; cl on"
all=$OUT
run "$KORAD" -l -C "set -n node1 ce 1000; set -n anyname to 30; set -d x to 30; set -u uri1 sn svr2; set -u uri1 SvrName svr2"
all+=$'\n'$OUT
run "$KORAD" -l -C "set -n node1 lrs 16383; set -d testdom bt 1; set -v svr1 lbf 0"
OUT+=$'\n'$all
expect "Service(svc1) is supended " "suspend of a service"
expect "Service(svc1) was already supended " "second suspend"
expect "Service(svc1) is resumed " "resume"
expect "Service(svc1) was already resumed " "second resume"
expect "New value (1024) is set for section = NODE, name = node1, fld = ce " "ce rounded up"
expect "New value (30) is set for section = NODE, name = anyname, fld = to " "node name word ignored"
expect "No such fld name(to) for the section" "DOMAIN has no to"
expect "Value(svr2) is not numeric" "sn is no text field"
expect "New value (svr2) is set for section = URI, name = uri1, fld = SvrName " "URI SvrName as text"
printf '%s\n' "$OUT" | grep -qF "LimitRequestFieldSize 16383 must not exceed the maximum of 16382" || fail "lrs maximum: $OUT"
printf '%s\n' "$OUT" | grep -qF "[ADM-00029] Error while sending request or receiving response from MOX. Unexpected msgtype 0x852." ||
  fail "set -d bt: the manager's refusal of DOMAIN field 5 not printed: $OUT"
expect "LBFactor 0 must be 1 ~ 1000" "lbf range"
expect "Server(svr1) statistics cleared: 1" "restat -v svr*: first server"
expect "Server(svr2) statistics cleared: 1" "restat -v svr*: second server"
expect "Unknown command: frob" "unknown command"
expect "Client listen blocked" "cl off"
expect "Client listen is already blocked" "second cl off"
expect "Client listen resumed" "cl on"
[ $RC = 0 ] || fail "batch ended with $RC"

# The handler answers SUSPEND at once when no process of the server is busy.
run "$KORAD" -l -C "sp -v svr1; sp -v svr1; rs -v svr1"
expect "Server(svr1) is supended " "suspend of a server answered by the handler"
expect "Server(svr1) was already supended " "second suspend of a server"
expect "Server(svr1) is resumed " "resume of a server"

# dalv runs only the monitor rows; a sub administrator only its rows.
run "$DALV" -l -C "set -v svr1 mq 10; ci -s; logsync"
expect "set -v svr1 mq 10 is not supported" "dalv refuses set"
expect "  All        0           0        0            0" "dalv runs ci"
expect "Unknown command: logsync" "dalv does not know logsync"
run "$KORAD" -l -s -C "sp -v svr1; ci -s"
expect "Not allowed command (sp -v svr1) in sub admin" "sub administrator"
run "$KORAD" -l -m -s -C "ci"
[ $RC = 1 ] || fail "-m with -s ended with $RC"
expect "Usage: korad [-n node_name | -l] [-m | -s] [-C \"cmd[; cmd]\"] [-f config_file] | -v | -h" "-m -s usage"

# After the node crashed, the console starts in not-booted mode, not with ADM-00016.
# shellcheck disable=SC2046 # a list of pids, split on purpose
kill -9 $(run_pids | grep -v "^$$\$") 2>/dev/null
wait_until 15 '! alive "$MOXPID"' || fail "manager survived kill -9"
[ -f "$T/path/orvane.pid" ] || fail "the crash should leave the PID file"
run "$KORAD" -l -C "ci -s"
expect "[ADM-00017] Orvane has not booted. " "stale PID file after a crash"
[ $RC = 0 ] || fail "console after the crash ended with $RC"
( cd "$T" && "$T/bin/stenk" -T > "$T/boot2.out" 2>&1 < /dev/null ) || true
MOXPID=$(mox_pid)
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
