#!/usr/bin/env bash
# An engine's administration channel beside its request link: the channel registers (1101), a
# second channel of the same engine replaces the first (whose connection is closed), a client
# that leaves while its request runs on the engine is announced on the channel as
# CLIENT_CLOSED with the request link's process id, and an UNREGISTER is answered 1105 with its
# own body while the channel stays open.
TEST_NAME="engine administration channel"
source "$OV_SOURCE_DIR/tests/e2e/lib/zsv_env.bash"
zsv_node '
*SVRGROUP
zsvg        SvrType = ZSV

*SERVER
zone        SvgName = zsvg,
            MaxProc = 4

*URI
u1          URI = "/one/",
            SvrType = ZSV,
            SvrName = zone'

engine req --proto 1 --server zone --id eng-1 --reply silent
wait_until 20 'grep -q "^registered msgtype=1101" "$T/req.out"' || fail "request link not registered: $(cat "$T/req.out")"
engine ch1 --proto 1 --server zone --id eng-1 --channel
wait_until 20 'grep -q "^registered" "$T/ch1.out"' || fail "channel not answered: $(cat "$T/ch1.out")"
grep -q "^registered msgtype=1101 len=0 slot=0 svri=0" "$T/ch1.out" || fail "channel answer: $(cat "$T/ch1.out")"

engine ch2 --proto 1 --server zone --id eng-1 --channel
wait_until 20 'grep -q "^registered msgtype=1101" "$T/ch2.out"' || fail "second channel not answered: $(cat "$T/ch2.out")"
wait_until 10 'grep -q "^closed" "$T/ch1.out"' || fail "the replaced channel stayed open: $(cat "$T/ch1.out")"

# The engine never answers: curl gives up and its request's engine hears of it on the channel.
curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$PORT/one/slow"
wait_until 10 'grep -q "^request 1" "$T/req.out"' || fail "the request did not reach the engine"
wait_until 10 'grep -q "^client_closed" "$T/ch2.out"' || fail "no CLIENT_CLOSED on the channel: $(cat "$T/ch2.out")"
grep -Eq "^client_closed clid=[0-9]+ seqno=-?[0-9]+ pid=${ENGINE_PID[req]}$" "$T/ch2.out" ||
  fail "CLIENT_CLOSED fields: $(grep client_closed "$T/ch2.out") (engine pid ${ENGINE_PID[req]})"

engine ch3 --proto 1 --server zone --id eng-9 --channel --unregister
wait_until 20 'grep -q "^unregistered" "$T/ch3.out"' || fail "UNREGISTER not answered: $(cat "$T/ch3.out")"
grep -q "^unregistered msgtype=1105 body=bye$" "$T/ch3.out" || fail "UNREGISTER answer: $(cat "$T/ch3.out")"
wait_until 1 'grep -q "^closed" "$T/ch3.out"' && fail "the handler closed an unregistered channel"

node_halt
stop_engines
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/*.out "$T"/log/* 2> /dev/null && fail "sanitizer report"
node_check_clean
echo "PASS: $TEST_NAME"
