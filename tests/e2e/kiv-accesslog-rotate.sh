#!/usr/bin/env bash
# Access logs written by the handler's access-log thread across rotations: after the log is moved
# away and the manager rotates it, new records land in the new file and the handler lets go of the
# old one; rotations in quick succession while requests keep coming lose no record. LOGSYNC has
# its own test (kiv-accesslog-logsync), which needs strace.
TEST_NAME="handler access log across rotations"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

NODE_EXTRA='Logging = "access",'
KIV_THREAD_EXTRA=', AccessLogThread = Y'
NODE_SECTIONS="*LOGGING
access      FileName = \"$T/log/access.log\",
            Format = \"%r\",
            RotateBySeconds = 1"
node_config 1
node_boot
K=$(kiv_pids)
[ -n "$K" ] || fail "no handler after the boot"
LOG=$T/log/access.log

requests() { for i in $(seq "$1"); do curl -s -o /dev/null "http://127.0.0.1:$PORT/$2$i"; done; }
lines() { cat "$@" 2> /dev/null | wc -l; }
# The files the handler holds open, by name.
held() { for f in /proc/"$K"/fd/*; do readlink "$f"; done 2> /dev/null | grep -c "^$1\$"; }

requests 10 a
wait_until 20 '[ "$(lines "$LOG")" = 10 ]' || fail "records before the move: $(lines "$LOG")"

# Moved away: the next rotation opens a new file under the name and the handler is given it.
mv "$LOG" "$T/log/access.1"
wait_until 20 '[ "$(held "$LOG")" -ge 1 ]' || fail "the handler was not given the new file"
requests 10 b
wait_until 20 '[ "$(lines "$LOG")" = 10 ]' || fail "records after the move: $(lines "$LOG")"
grep -q '^GET /b' "$LOG" && ! grep -q '^GET /a' "$LOG" || fail "the new file holds the wrong records"
[ "$(lines "$T/log/access.1")" = 10 ] || fail "the moved file changed: $(lines "$T/log/access.1")"
wait_until 10 '[ "$(held "$T/log/access.1")" = 0 ]' || fail "the handler still holds the moved file"

# Two moves within a second while requests keep coming: every record is in one of the files.
requests 150 c &
LOADPID=$!
sleep 0.5
mv "$LOG" "$T/log/access.2" 2> /dev/null
sleep 0.6
mv "$LOG" "$T/log/access.3" 2> /dev/null
wait "$LOADPID"
all() { lines "$LOG" "$T"/log/access.[123]; }
wait_until 20 '[ "$(all)" = 170 ]' || fail "records lost across rotations: $(all) of 170"
[ "$(cat "$LOG" "$T"/log/access.[123] | grep -c '^GET /c')" = 150 ] || fail "records of the load lost or doubled"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
