#!/usr/bin/env bash
# Requests for a CGI server reach its processes: curl gets the fake process's reply and the slot
# row goes RUNNING then READY; with the only process busy the next request is queued
# (KIV-00357) and served once the process is free; a client that gives up while queued leaves
# the queue (ERR-00078) and the process is not sent its request.
TEST_NAME="requests are scheduled on server processes and queued while they are busy"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
SPR=$STUBS/stub_spr

NODE_EXTRA='ErrorLog = "errlog",'
NODE_SECTIONS="*LOGGING
errlog      FileName = \"$T/log/error.log\",
            Format = \"error\"

*SVRGROUP
cgig        SvrType = CGI

*SERVER
cgis        SvgName = cgig,
            MaxProc = 2

*URI
cgiu        URI = \"/cgi/\",
            SvrType = CGI,
            SvrName = cgis"
node_config 1
node_start_one_kiv

# fake SLOT MODE [ARGS]: a fake process of server 0 on slot SLOT, in the background, registered
# with the manager first as a started process is (its services become ready); its output in
# $T/spr-SLOT.out and its job in FAKE.
fake() {
  local slot=$1 mode=$2
  shift 2
  timeout 40 "$SPR" "$T/path/kivd000" 0 "$slot" --mox cgis --pathdir "$T/path" --mode "$mode" --wait 30 "$@" > "$T/spr-$slot.out" 2>&1 &
  FAKE=$!
  wait_until 10 "grep -q '^reply' '$T/spr-$slot.out'" || fail "fake on slot $slot not registered: $(cat "$T/spr-$slot.out")"
  wait_until 10 "[ \"\$(peek spr 0 $slot | cut -d' ' -f1)\" = 1 ]" || fail "slot $slot not READY: $(peek spr 0 "$slot")"
}

# One process answering at once.
fake 0 serve --body first
FAKE0=$FAKE
r=$(curl -s --max-time 10 "$URL/cgi/x" | tr -d '\r')
[ "$r" = first ] || fail "reply through the server process: '$r' ($(cat "$T/spr-0.out")) $(tail -3 "$T/log/error.log" 2>/dev/null) $(kiv_lines | tail -5)"
grep -q "^got msgtype=301 " "$T/spr-0.out" || fail "the process did not get a 301: $(cat "$T/spr-0.out")"
wait_until 5 '[ "$(peek spr 0 0 | cut -d" " -f1)" = 1 ]' || fail "slot not READY after the reply: $(peek spr 0 0)"
kill "$FAKE0"
wait "$FAKE0" 2> /dev/null
wait_until 10 '[ "$(peek spr 0 0 | cut -d" " -f1)" != 1 ]' || fail "slot 0 still READY after its process ended"

# One slow process: the second request waits in the queue and is served after the first.
fake 1 late --delay 4000 --body slow
FAKE1=$FAKE
curl -s --max-time 15 "$URL/cgi/a" > "$T/a.out" &
A=$!
wait_until 10 'grep -q "^got msgtype=301" "$T/spr-1.out"' || fail "first request not sent: $(cat "$T/spr-1.out")"
curl -s --max-time 15 "$URL/cgi/b" > "$T/b.out" &
B=$!
wait_until 10 'kiv_lines | grep -q "KIV-00357"' || fail "second request not logged as queued"
kiv_lines | grep "KIV-00357" | grep -q "request=GET /cgi/b" ||
  fail "queued line does not name the request: $(kiv_lines | grep KIV-00357)"
wait "$A" || fail "first curl failed"
wait "$B" || fail "queued curl failed"
[ "$(tr -d '\r' < "$T/a.out")" = slow ] || fail "first reply: $(cat "$T/a.out")"
[ "$(tr -d '\r' < "$T/b.out")" = slow ] || fail "queued reply: $(cat "$T/b.out")"
[ "$(grep -c '^answered' "$T/spr-1.out")" = 2 ] || fail "the process did not serve both: $(cat "$T/spr-1.out")"

# A client that gives up while queued: its request never reaches the process.
curl -s --max-time 15 "$URL/cgi/c" > /dev/null &
C=$!
wait_until 10 '[ "$(grep -c "^got msgtype=301" "$T/spr-1.out")" = 3 ]' || fail "third request not sent"
curl -s --max-time 1 "$URL/cgi/gone" > /dev/null
wait "$C" || fail "third curl failed"
# The release that answered the third request would have sent a queued one at once.
wait_until 2 '[ "$(grep -c "^got msgtype=301" "$T/spr-1.out")" -gt 3 ]' &&
  fail "the gone client's request reached the process: $(cat "$T/spr-1.out")"
kill "$FAKE1"
wait "$FAKE1" 2> /dev/null

node_down_kivs_ok
# The manager writes the error log out by the time the node is down.
grep -q "ERR-00078" "$T"/log/error*.log 2>/dev/null ||
  fail "a queued client's close not in the error log: $(cat "$T"/log/error*.log 2>/dev/null | tail -3)"
grep -q "ERROR: AddressSanitizer\|runtime error" "$T/kiv.out" && fail "sanitizer report: $(cat "$T/kiv.out")"
echo "PASS: $TEST_NAME"
