#!/usr/bin/env bash
# A graceful shutdown serves the requests the handler queued for a script server before the
# server's process leaves: with one CGI process busy on a slow script and two more requests
# queued behind it, `halst -G` answers all three whole (not 503), then ends the node.
TEST_NAME="graceful shutdown serves the queued script requests"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

cgi_node
cgi slow.cgi << 'EOF2'
#!/bin/sh
sleep 2
printf 'Content-Type: text/plain\r\n\r\n'
echo "done $QUERY_STRING"
EOF2

node_boot
script_server_ready cgisvr
U="http://127.0.0.1:$PORT"
# The process is up and answering before the load starts.
wait_until 20 '[ "$(curl -s -o /dev/null -w "%{http_code}" --max-time 10 "$U/cgi-bin/slow.cgi?warm")" = 200 ]' ||
  fail "the CGI server never answered"

for n in 1 2 3; do
  curl -s --max-time 40 -o "$T/r$n" -w "%{http_code}" "$U/cgi-bin/slow.cgi?n=$n" > "$T/code$n" &
  eval "c$n=\$!"
  sleep 0.2
done
# One runs, two wait in the handler's queue when the shutdown begins.
sleep 0.5
( cd "$T" && timeout 60 "$T/bin/halst" -z -G 30 > "$T/halt.out" 2>&1 < /dev/null ) &
halt=$!

for n in 1 2 3; do
  eval "wait \$c$n" || true
  [ "$(cat "$T/code$n")" = 200 ] || fail "request $n got $(cat "$T/code$n"): $(cat "$T/r$n")"
  [ "$(cat "$T/r$n")" = "done n=$n" ] || fail "request $n got the body '$(cat "$T/r$n")'"
done
wait "$halt" || fail "halst -G failed: $(cat "$T/halt.out")"
grep -q "Graceful Down" "$T/halt.out" || fail "halst did not finish the graceful shutdown: $(cat "$T/halt.out")"
wait_until 30 '! alive "$MOXPID"' || fail "manager still running after halst -G"
# The server process was held for the queued requests, and only those.
grep -rqs "KIV-00910" "$T/log" || fail "the handler did not hold the leaving process"
echo "PASS: $TEST_NAME"
