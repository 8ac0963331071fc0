#!/usr/bin/env bash
# The manager buffers the error-log lines it writes for the handlers and flushes them every
# MOXFlushLogInterval milliseconds: a line for a missing file is in the file well within a few
# seconds, while the node runs (an operator follows the file with tail -f during an incident).
TEST_NAME="manager writes buffered error-log lines within the flush interval"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

NODE_EXTRA='ErrorLog = "errlog", MOXFlushLogInterval = 300,'
NODE_SECTIONS="*LOGGING
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\""
node_config 1
node_boot
U="http://127.0.0.1:$PORT"
code=$(curl -s -o /dev/null -w '%{http_code}' "$U/no-such-file.html")
[ "$code" = 404 ] || fail "a missing file gave '$code', not 404"
# Within 5 s: the interval is 0.3 s, the rest is a loaded machine's slack.
wait_until 5 'grep -q "no-such-file.html" "$T/log/error.log" 2> /dev/null' ||
  fail "no error-log line 5 s after the request, while the node runs: $(cat "$T/log/error.log" 2> /dev/null)"
# A second line after the first flush comes the same way (the clock of the flushes keeps running).
curl -s -o /dev/null "$U/second-missing.html"
wait_until 5 'grep -q "second-missing.html" "$T/log/error.log" 2> /dev/null' ||
  fail "no second error-log line 5 s after its request: $(cat "$T/log/error.log" 2> /dev/null)"
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
