#!/usr/bin/env bash
# Keepalive pings of engine links: with KeepAliveTimeout 2 every engine link and channel is
# pinged; a version 1 and a version 2 engine that answer keep their links and still serve
# requests, while an engine that never answers is closed after two unanswered pings (KIV-00332),
# and so is a channel that never answers.
TEST_NAME="keepalive pings close silent engine links and keep live ones"
source "$OV_SOURCE_DIR/tests/e2e/lib/zsv_env.bash"
zsv_node '
*SVRGROUP
zsvg        SvrType = ZSV

*SERVER
zone        SvgName = zsvg,
            MaxProc = 4,
            KeepAliveTimeout = 2

*URI
u1          URI = "/one/",
            SvrType = ZSV,
            SvrName = zone'

engine live1 --proto 1 --server zone --id eng-live1
engine live2 --proto 2 --server zone --id eng-live2
engine mute --proto 1 --server zone --id eng-mute --pings off
engine mutech --proto 1 --server zone --id eng-live1 --channel --pings off
for e in live1 live2 mute mutech; do
  wait_until 20 "grep -q '^registered msgtype=1101' '$T/$e.out'" || fail "$e not registered: $(cat "$T/$e.out")"
done

wait_until 20 'grep -q "^closed" "$T/mute.out"' || fail "the silent engine link stayed open: $(cat "$T/mute.out")"
[ "$(grep -c '^ping' "$T/mute.out")" -ge 2 ] || fail "the silent engine was not pinged twice: $(cat "$T/mute.out")"
wait_until 10 'kiv_lines | grep -q "KIV-00332"' || fail "no KIV-00332 for the silent link"
kiv_lines | grep "KIV-00332" | grep -q "server=zone" || fail "KIV-00332 names the server: $(kiv_lines | grep KIV-00332)"
wait_until 20 'grep -q "^closed" "$T/mutech.out"' || fail "the silent channel stayed open: $(cat "$T/mutech.out")"

# The answering engines keep their links through several intervals and still take requests.
wait_until 20 '[ "$(grep -c "^ping" "$T/live1.out")" -ge 4 ] && [ "$(grep -c "^ping" "$T/live2.out")" -ge 4 ]' ||
  fail "live engines not pinged repeatedly: $(cat "$T/live1.out" "$T/live2.out")"
grep -q "^closed" "$T/live1.out" "$T/live2.out" && fail "a live engine link was closed: $(cat "$T/live1.out" "$T/live2.out")"
for k in 1 2 3 4; do
  r=$(curl -s --max-time 10 "http://127.0.0.1:$PORT/one/x$k")
  case "$r" in engine\ eng-live*) ;; *) fail "request $k through a live engine: '$r'" ;; esac
done

node_halt
stop_engines
grep -q "ERROR: AddressSanitizer\|runtime error" "$T"/*.out "$T"/log/* 2> /dev/null && fail "sanitizer report"
node_check_clean
echo "PASS: $TEST_NAME"
