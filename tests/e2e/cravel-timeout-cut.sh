#!/usr/bin/env bash
# A CGI program that sends its reply header and then hangs past TimeOut: the client's connection
# is cut (no second status line, no 500 written into the chunked body), and the program's whole
# process group ends with it, the background child it started included. Halting the node ends
# the group of a program still running.
TEST_NAME="CGI time-out after the reply began"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

NODE_EXTRA="TimeOut = 3, CliChkIntval = 1,"
cgi_node
# The background child keeps the output pipe open, as a daemon a script starts would.
cgi hang.cgi <<'EOF2'
#!/bin/sh
sleep 300 &
echo $! > "grand.$QUERY_STRING"
printf 'Content-Type: text/plain\r\n\r\nfirst part\n'
sleep 300
EOF2

node_boot
U="http://127.0.0.1:$PORT"
cgi ok.cgi <<'EOF2'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\nok\n'
EOF2
wait_until 20 '[ "$(curl -s -o /dev/null -w "%{http_code}" "$U/cgi-bin/ok.cgi")" = 200 ]' || fail "ok.cgi never 200"

G=$T/docs/cgi-bin
curl -s -i --raw --max-time 30 "$U/cgi-bin/hang.cgi?a" > "$T/cut.out" 2> /dev/null
[ -s "$G/grand.a" ] || fail "the program did not start its background child"
grand=$(cat "$G/grand.a")
grep -q '^HTTP/1.1 200' "$T/cut.out" || fail "the reply header never came: $(cat "$T/cut.out")"
[ "$(grep -c '^HTTP/1' "$T/cut.out")" = 1 ] || fail "a second status line was written into the reply: $(cat -v "$T/cut.out")"
grep -q '500' "$T/cut.out" && fail "an error reply was written into the body: $(cat -v "$T/cut.out")"
wait_until 10 '! alive "$grand"' || fail "the program's background child $grand outlived the timed-out request"

# A program still running when the node halts ends with its group.
curl -s --max-time 30 -o /dev/null "$U/cgi-bin/hang.cgi?b" & CURL=$!
wait_until 10 '[ -s "$G/grand.b" ]' || fail "the second program did not start"
grand=$(cat "$G/grand.b")
node_halt
wait_until 10 '! alive "$grand"' || fail "the program's background child $grand outlived the node"
kill "$CURL" 2> /dev/null
wait "$CURL" 2> /dev/null
node_check_clean
echo "PASS: $TEST_NAME"
