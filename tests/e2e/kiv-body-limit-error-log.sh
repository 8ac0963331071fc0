#!/usr/bin/env bash
# An upload refused past LimitRequestBody on a node that keeps an error log: the refusal's log
# record reads the request line whatever the path the body took (a body read whole, a chunked
# body streamed to the file in pieces and refused between two of them); the handler answers 413
# each time and stays the same process.
TEST_NAME="body past the limit with an error log"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
PY=/usr/bin/python3

NODE_EXTRA='Method = "GET,HEAD,PUT",
            LimitRequestBody = 1000,
            ErrorLog = "errlog",'
NODE_SECTIONS="
*LOGGING
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\""
node_config 1
mkdir -p "$T/docs/up"
echo "index" > "$T/docs/index.html"
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
kivpid=$(kiv_pids)
U="http://127.0.0.1:$PORT"
head -c $((1 << 20)) /dev/urandom > "$T/1m"

RAW="$PY $OV_SOURCE_DIR/tests/e2e/lib/raw_exchange.py --timeout 10 $PORT"
big=$(printf 'a%.0s' {1..1200})
for round in 1 2; do
  while read -r what args; do
    # shellcheck disable=SC2086 # a row of words, split on purpose
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 $args "$U/$what")
    [ "$code" = 413 ] || fail "round $round: $args $what gave '$code', not 413"
  done <<EOF
up/big.bin -H Transfer-Encoding:chunked -T $T/1m
up/big.bin -T $T/1m
EOF
  # The head alone first, the chunks after it: the body streams and is refused mid-way.
  got=$($RAW 'PUT /up/late.bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n' 0.5 $'4b0\r\n'"$big"$'\r\n0\r\n\r\n')
  [[ "$got" == "HTTP/1.1 413"* ]] || fail "round $round: a streamed chunked upload past the limit: ${got:0:300}"
  [ "$(kiv_pids)" = "$kivpid" ] || fail "round $round: the handler changed ($kivpid, now $(kiv_pids | tr '\n' ' '))"
done
[ "$(curl -s "$U/index.html")" = index ] || fail "the handler does not serve after the refusals"
[ -e "$T/docs/up/big.bin" ] || [ -e "$T/docs/up/late.bin" ] && fail "an upload past the limit created its file"

node_halt
grep -q 'PUT /up/late.bin HTTP/1.1' "$T"/log/error*.log 2> /dev/null ||
  fail "no error-log line names the streamed upload's request: $(tail -5 "$T"/log/error*.log 2> /dev/null)"
node_check_clean
echo "PASS: $TEST_NAME"
