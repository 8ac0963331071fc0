#!/usr/bin/env bash
# The access log's body length (%b) of a reply of 2 GiB and more is the whole 64-bit count: a
# sparse file of 2,306,867,200 bytes is served whole and logged with that length, not a negative
# 32-bit one; a range of it answered 206 is logged with the range's length.
TEST_NAME="access-log body length past 2 GiB"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
skip() {
  echo "SKIP: $TEST_NAME: $*"
  exit 77
}
command -v curl > /dev/null || skip "curl is not installed"

mkdir -p "$T/docs"
SIZE=2306867200
truncate -s $((SIZE + 4096)) "$T/docs/big.bin" || skip "no sparse file here"
truncate -s "$SIZE" "$T/docs/exact.bin" || skip "no sparse file here"
NODE_EXTRA='Logging = "access",'
NODE_SECTIONS="*LOGGING
access      FileName = \"$T/log/access.log\",
            Format = \"%r %>s %b\""
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"

got=$(curl -s --max-time 300 -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$PORT/exact.bin")
[ "$got" = "200 $SIZE" ] || fail "GET of the $SIZE-byte file: '$got'"
got=$(curl -s --max-time 300 -o /dev/null -w '%{http_code} %{size_download}' -r "4096-" "http://127.0.0.1:$PORT/big.bin")
[ "$got" = "206 $SIZE" ] || fail "range of $SIZE bytes: '$got'"

for want in "GET /exact.bin HTTP/1.1 200 $SIZE" "GET /big.bin HTTP/1.1 206 $SIZE"; do
  wait_until 10 'grep -qF "$want" "$T/log/access.log" 2> /dev/null' ||
    fail "no access-log record '$want': $(cat "$T/log/access.log" 2> /dev/null)"
done
node_halt
node_check_clean
echo "PASS: $TEST_NAME"
