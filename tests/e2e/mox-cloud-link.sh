#!/usr/bin/env bash
# The link to a cloud administration server (a test double): the manager registers with MOXREG
# only once every handler has registered and a Java-engine port is ready; a PING gets an 8-byte
# PONG; WEB_SCALE 2 -> 3 after a first notice sends SET 0/12/3 to each handler; a 600-byte notice
# in parts of 255, 255 and 90 bytes is handled once; 20 seconds of silence close the link.
TEST_NAME="cloud administration link"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

CPORT=$(free_ports 1)
DLOG=$T/double.log
# shellcheck disable=SC2094 # the double writes its log and its errors to one file on purpose
python3 -u "$OV_SOURCE_DIR/tests/e2e/stubs/cloud_das_double.py" "$CPORT" "$DLOG" 2>> "$DLOG" &
wait_until 10 'grep -q listening "$DLOG"' || fail "double did not listen"

make_config -j 2 -C "127.0.0.1:$CPORT" -Z 7001 -G grp1 -X clu -Y prod
start_mox
wait_until 10 'grep -q accepted "$DLOG"' || fail "manager did not connect to the cloud server"

no_frame() { ! grep -q " frame " "$DLOG"; }
spawn "$T/bin/kiv"
wait_until 10 '[ $(registrations kiv) -ge 1 ]' || fail "first handler did not register"
holds 1.5 no_frame || fail "registered with one of two handlers"
spawn "$T/bin/kiv"
wait_until 10 '[ $(registrations kiv) -ge 2 ]' || fail "second handler did not register"
holds 1.5 no_frame || fail "registered before a Java-engine port was ready"
# The listener stand-in reports one Java-engine listening point ready (ZSV_PORT_READY).
spawn "$T/bin/pyl" -u 175
wait_until 10 '! no_frame' || fail "no registration after handlers and engine port were ready"
# MOXREG: port 7001, then "grp1", "clu", "prod" each behind a length byte.
grep -q " frame type=21 data=0 len=18 more=0 body=00001b59046772703103636c750470726f64$" "$DLOG" ||
  fail "registration frame: $(grep frame "$DLOG")"

wait_until 10 'grep -q "pong " "$DLOG"' || fail "no answer to PING"
grep -q "pong 07140c0000000000$" "$DLOG" || fail "PONG frame: $(grep pong "$DLOG")"

wait_until 10 'grep -q scaled "$DLOG"' || fail "double did not finish scaling"
wait_until 5 '[ $(grep -c "msg msgtype=130 rcode=0 cd=12 flags=4" "$STUB_LOG") -ge 2 ]' ||
  fail "handlers did not get SET for the multi-part notice: $(grep msgtype=130 "$STUB_LOG")"
holds 1 '[ $(grep -c "msg msgtype=130 rcode=0 cd=12 flags=4" "$STUB_LOG") = 2 ]' ||
  fail "the multi-part notice must be handled once: $(grep msgtype=130 "$STUB_LOG")"
[ "$(grep -c "msg msgtype=130 rcode=0 cd=12 flags=3" "$STUB_LOG")" = 2 ] ||
  fail "each handler must get one SET 0/12/3: $(grep msgtype=130 "$STUB_LOG")"
[ "$(grep -c "msg msgtype=130 rcode=0 cd=12 flags=2" "$STUB_LOG")" = 0 ] || fail "the first WEB_SCALE must only record"
[ "$(grep -c "msg msgtype=130 rcode=0 cd=12 flags=4" "$STUB_LOG")" = 2 ] ||
  fail "the multi-part notice must be handled once: $(grep msgtype=130 "$STUB_LOG")"
[ "$(grep -c "msg msgtype=130" "$STUB_LOG")" = 4 ] || fail "unexpected SETs: $(grep msgtype=130 "$STUB_LOG")"

# Silence: the manager closes the link 20 seconds after the last frame.
wait_until 40 'grep -qE "closed after|still open after" "$DLOG"' || fail "link not closed"
secs=$(sed -n 's/.*closed after \([0-9]*\).*/\1/p' "$DLOG")
[ -n "$secs" ] && [ "$secs" -ge 19 ] && [ "$secs" -le 25 ] || fail "silence handling: $(tail -2 "$DLOG")"
echo "PASS: $TEST_NAME"
