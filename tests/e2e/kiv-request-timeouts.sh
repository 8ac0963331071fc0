#!/usr/bin/env bash
# A request whose head or body does not arrive in time is answered 408 with the time-out's text in
# the error log, and the connection is closed.
TEST_NAME="request header and body time-outs"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

NODE_EXTRA='ErrorLog = "errlog", RequestHeaderTimeOut = 2, RequestBodyTimeOut = 2, CliChkIntval = 1,'
NODE_SECTIONS="*LOGGING
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

# stalled BYTES: what the node answers to a request that stops after BYTES, and whether it closed.
stalled() {
  local out
  out=$(python3 "$OV_SOURCE_DIR/tests/e2e/lib/raw_exchange.py" --timeout 15 "$PORT" "$1")
  printf '%s %s\n' "${out%%$'\r'*}" "$([[ $out == *"<closed>" ]] && echo closed || echo open)"
}
while IFS="|" read -r what bytes; do
  got=$(stalled "$bytes")
  [ "$got" = "HTTP/1.1 408 Request Time-out closed" ] || fail "$what: got '$got'"
done <<'CASES'
head|GET / HTTP/1.1\r\nHost: x\r\n
body|POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc
CASES
node_halt
# The manager buffers error-log records; they are on disk once it has stopped.
for code in ERR-00128 ERR-00129; do
  grep -q "$code" "$T"/log/error*.log || fail "no $code in the error log: $(cat "$T"/log/error*.log 2>/dev/null | tail -5)"
done
node_check_clean
echo "PASS: $TEST_NAME"
