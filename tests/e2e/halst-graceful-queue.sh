#!/usr/bin/env bash
# A graceful shutdown serves the requests the handler queued for a script server before the
# server's process leaves: with one CGI process busy on a slow script and two more requests
# queued behind it, `halst -G` answers all three whole (not 503), then ends the node.
TEST_NAME="graceful shutdown serves the queued script requests"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/cravel_env.bash"

cgi_node
# The test's requests (n=...) are held at the script until the test lets them go, so that the
# process stays busy and the other two stay queued for as long as the shutdown takes to begin,
# however slowly a loaded machine gets there; the hold is bounded (30 s) like every wait here.
cgi slow.cgi << EOF2
#!/bin/sh
case \$QUERY_STRING in
  n=*) i=0; while [ ! -e "$T/go" ] && [ \$i -lt 300 ]; do sleep 0.1; i=\$((i + 1)); done ;;
esac
printf 'Content-Type: text/plain\\r\\n\\r\\n'
echo "done \$QUERY_STRING"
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
done
# One runs, two wait in the handler's queue when the shutdown begins: the handler's own row says
# so, one request handed to the process and not yet answered, two queued.
one_runs_two_queued() {
  local handed answered queued
  read -r handed answered queued <<< "$(svr_counts cgisvr)"
  [ -n "$queued" ] && [ $((handed - answered)) = 1 ] && [ "$queued" = 2 ]
}
wait_until 20 one_runs_two_queued ||
  fail "the handler did not take the three requests (handed answered queued: $(svr_counts cgisvr))"
( cd "$T" && timeout 60 "$T/bin/halst" -z -G 30 > "$T/halt.out" 2>&1 < /dev/null ) &
halt=$!
# The requests go on once the manager has taken the graceful DOWN (it sends it on to the script
# server at once): the busy process learns it is to leave before its request ends, and asks to
# leave while two requests are still queued for it.
wait_until 30 'grep -rqs "MOX-00014" "$T/log"' || fail "the manager did not take the graceful DOWN: $(cat "$T/halt.out")"
: > "$T/go"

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
