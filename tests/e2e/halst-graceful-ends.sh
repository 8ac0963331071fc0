#!/usr/bin/env bash
# A graceful stop ends when the work in flight ends, not when its period does. During
# `halst -G 30 -z`: a client sending requests without pause on one kept connection gets
# "Connection: close" on its next reply and the connection ends after it, no reply it had is cut;
# a kept connection quiet for a while is closed at once; a slow download goes on to its last
# byte; an idle HTTP/2 connection hears GOAWAY (no error, naming the stream it had) and is closed;
# an HTTP/2 connection with a slow stream hears GOAWAY naming that stream, which is served whole
# before the connection ends; and halst returns within a second of the download's end.
TEST_NAME="graceful stop ends with the work in flight"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

BIG_SIZE=$((36 * 1024 * 1024))
RATE=$((6 * 1024 * 1024))   # about six seconds of download, which the stop begins 2.5 s into
H2_SIZE=$((8 * 1024 * 1024))  # read at a quarter of RATE: about five seconds
NODE_EXTRA="Http2Flag = Y,"
node_config 1
echo small > "$T/docs/small.txt"
head -c "$BIG_SIZE" /dev/urandom > "$T/docs/big.bin"
head -c "$H2_SIZE" /dev/urandom > "$T/docs/h2big.bin"
node_boot
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "port $PORT not open"

( cd "$T" && timeout 90 python3 "$OV_SOURCE_DIR/tests/e2e/lib/graceful_clients.py" "$PORT" /big.bin "$BIG_SIZE" \
  "$RATE" /h2big.bin "$H2_SIZE" -- "$T/bin/halst" -G 30 -z ) > "$T/figures" 2>&1 ||
  fail "the clients did not run: $(cat "$T/figures")"
cat "$T/figures"
fig() { sed -n "s/^$1=//p" "$T/figures"; }
# tenths of a (possibly negative, three-decimal) number of seconds
t10() { awk -v s="$1" 'BEGIN { printf "%d", s * 10 }'; }

[ "$(fig halst_rc)" = 0 ] || fail "halst -G failed"
wait_until 15 '! alive "$MOXPID"' || fail "manager still running after halst -G"

# The busy client: every reply it got was whole; the one after the stop said "Connection: close",
# and the connection ended after it.
[ "$(fig busy_cut)" = 0 ] || fail "a reply to the busy kept client was cut"
[ "$(fig busy_last_close)" = 1 ] || fail "the busy client's last reply did not say Connection: close"
[ "$(fig busy_closed_by_server)" = 1 ] || fail "the server did not end the busy connection after that reply"
[ "$(fig busy_unanswered)" = 0 ] || fail "a request of the busy client went unanswered"
# The slow download got all its bytes.
[ "$(fig slow_head)" = "HTTP/1.1 200 OK" ] || fail "the download was not answered 200: $(fig slow_head)"
[ "$(fig slow_bytes)" = "$BIG_SIZE" ] || fail "the download was cut at $(fig slow_bytes) of $BIG_SIZE bytes"
# The idle kept connection was closed at once: long before the download ended.
[ "$(fig idle_eof)" = 1 ] || fail "the idle kept connection was not closed by the server"
[ "$(t10 "$(fig idle_end)")" -lt "$(( $(t10 "$(fig slow_end)") - 10 ))" ] ||
  fail "the idle kept connection was closed only at $(fig idle_end) s, the download ended at $(fig slow_end) s"
# HTTP/2: GOAWAY without error naming the last stream the connection serves, then the close.
[ "$(fig h2idle_answered)" = 1 ] || fail "the HTTP/2 client's first request was not answered"
[ "$(fig h2idle_goaway_last)" = 1 ] && [ "$(fig h2idle_goaway_code)" = 0 ] ||
  fail "the idle HTTP/2 connection did not hear GOAWAY(1, NO_ERROR)"
[ "$(fig h2idle_closed)" = 1 ] || fail "the idle HTTP/2 connection was not closed"
[ "$(fig h2slow_goaway_last)" = 1 ] || fail "the slow HTTP/2 stream's connection did not hear GOAWAY naming stream 1"
[ "$(fig h2slow_ended)" = 1 ] && [ "$(fig h2slow_bytes)" = "$H2_SIZE" ] ||
  fail "the slow HTTP/2 stream was cut at $(fig h2slow_bytes) of $H2_SIZE bytes"
[ "$(fig h2slow_closed)" = 1 ] || fail "the HTTP/2 connection was not closed after its stream"
# The stop ends with the download, not with the 30-second period.
end=$(t10 "$(fig halst_end)")
[ "$end" -le "$(( $(t10 "$(fig slow_end)") + 10 ))" ] ||
  fail "halst returned at $(fig halst_end) s, more than a second after the download's end at $(fig slow_end) s"
echo "PASS: $TEST_NAME"
