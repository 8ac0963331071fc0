#!/usr/bin/env bash
# LOGSYNC (command 145) makes the handler's access-log thread fsync its file. Seen by tracing the
# handler's fsync calls, so the test needs strace and the right to attach; without them it is
# reported as skipped.
TEST_NAME="handler access log thread syncs on LOGSYNC"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
ADM=$STUBS/stub_admcmd
command -v strace > /dev/null || skip "strace is not installed (scripts/install-deps)"

NODE_EXTRA='Logging = "access",'
KIV_THREAD_EXTRA=', AccessLogThread = Y'
NODE_SECTIONS="*LOGGING
access      FileName = \"$T/log/access.log\",
            Format = \"%r\""
node_config 1
node_boot
K=$(kiv_pids)
[ -n "$K" ] || fail "no handler after the boot"
curl -s -o /dev/null "http://127.0.0.1:$PORT/a"
wait_until 20 '[ -s "$T/log/access.log" ]' || fail "no record before LOGSYNC"

# The kernel tells when a thread of the handler is traced (a TracerPid other than 0); a probe that
# cannot attach ends on its own.
untraced() { grep -q "^TracerPid:[[:space:]]*0$" "$@"; }
timeout 5 strace -qq -e trace=none -p "$K" -o /dev/null 2> /dev/null &
probe=$!
wait_until 10 '! kill -0 "$probe" 2> /dev/null || ! untraced /proc/"$K"/status'
kill -0 "$probe" 2> /dev/null || skip "strace cannot attach to the handler here"
kill "$probe" 2> /dev/null
wait "$probe" 2> /dev/null

strace -f -qq -e trace=fsync -p "$K" -o "$T/fsync.trace" 2> /dev/null &
STRACEPID=$!
wait_until 10 '[ -e "$T/fsync.trace" ]' || fail "strace did not start"
# The access-log thread is one of them: LOGSYNC goes once strace holds every thread.
wait_until 10 '! untraced /proc/"$K"/task/*/status' || fail "strace did not attach to every thread of the handler"
STUB_LOG=$T/adm.log timeout 20 "$ADM" -m 145 > "$T/logsync.out" 2>&1
wait_until 10 'grep -q "fsync(" "$T/fsync.trace"' || fail "LOGSYNC did not fsync: $(cat "$T/logsync.out")"
kill "$STRACEPID" 2> /dev/null
wait "$STRACEPID" 2> /dev/null

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
