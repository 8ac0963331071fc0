#!/usr/bin/env bash
# A server process that answers a request before it has read it: the handler is still writing
# a request larger than the link's socket buffers when the whole reply comes back. The client
# gets the reply, the access log names the request as for any other, the process still reads
# the rest of its request whole, and the next request on the process is served.
TEST_NAME="a server process answers before it has read its whole request"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
command -v curl > /dev/null || fail "curl is not installed"
SPR=$STUBS/stub_spr

NODE_EXTRA='Logging = "access",'
NODE_SECTIONS="*LOGGING
access      FileName = \"$T/log/access.log\",
            Format = \"%r %s\"

*SVRGROUP
cgig        SvrType = CGI

*SERVER
cgis        SvgName = cgig,
            MaxProc = 1,
            HttpInbufSize = 0

*URI
cgiu        URI = \"/cgi/\",
            SvrType = CGI,
            SvrName = cgis"
node_config 1
node_start_one_kiv
# What the handler's sanitizer said, for the failure messages.
sanitizer() { grep -A4 "ERROR: AddressSanitizer\|runtime error" "$T/kiv.out" | head -6; }

# The process reads each request's body a second after answering it.
timeout 40 "$SPR" "$T/path/kivd000" 0 0 --mox cgis --pathdir "$T/path" --mode early --delay 1000 --wait 30 \
  --body early > "$T/spr.out" 2>&1 &
FAKE=$!
wait_until 10 "grep -q '^reply' '$T/spr.out'" || fail "fake process not registered: $(cat "$T/spr.out")"
wait_until 10 '[ "$(peek spr 0 0 | cut -d" " -f1)" = 1 ]' || fail "slot not READY: $(peek spr 0 0)"

# 4 MiB of body travel inside the request message: far more than a local socket holds.
head -c 4194304 /dev/zero | tr '\0' b > "$T/body"
r=$(curl -s --max-time 20 -H 'Expect:' --data-binary @"$T/body" "$URL/cgi/big" | tr -d '\r')
[ "$r" = early ] || fail "reply of the early answer: '$r' ($(cat "$T/spr.out")) $(kiv_lines | tail -5)"
len=$(sed -n 's/^got msgtype=301 len=//p' "$T/spr.out" | head -1)
[ -n "$len" ] && [ "$len" -gt 4194304 ] || fail "the request did not carry its body: $(cat "$T/spr.out")"
wait_until 10 "grep -q '^rest len=' '$T/spr.out'" || fail "the process read no rest: $(cat "$T/spr.out") $(sanitizer)"
[ "$(grep '^rest len=' "$T/spr.out" | head -1)" = "rest len=$len" ] ||
  fail "the process did not read its whole request: $(cat "$T/spr.out") $(sanitizer)"
wait_until 10 'grep -q "^POST /cgi/big HTTP/1.1 200$" "$T/log/access.log" 2> /dev/null' ||
  fail "access log of the early answer: $(cat "$T/log/access.log" 2> /dev/null)"

# The process serves on: the next request reaches it and is logged as usual.
r=$(curl -s --max-time 20 "$URL/cgi/next" | tr -d '\r')
[ "$r" = early ] || fail "the next request after an early answer: '$r' ($(cat "$T/spr.out"))"
wait_until 10 'grep -q "^GET /cgi/next HTTP/1.1 200$" "$T/log/access.log" 2> /dev/null' ||
  fail "access log of the next request: $(cat "$T/log/access.log" 2> /dev/null)"
kill "$FAKE"
wait "$FAKE" 2> /dev/null

node_down_kivs_ok
[ -z "$(sanitizer)" ] || fail "sanitizer report: $(sanitizer)"
echo "PASS: $TEST_NAME"
