#!/usr/bin/env bash
# A request that reaches an application server after its shutdown began is answered 503, not
# dropped: halst stops the server while its service hold runs; hold's administration calls read
# the DOWN on the manager connection, and the request queued behind hold meets a server that is
# leaving. Once the server has gone, the node itself stays up.
TEST_NAME="application server answers 503 once its shutdown began"
source "$OV_SOURCE_DIR/tests/e2e/lib/nort_env.bash"
nort_boot
pid=$(app_pids)

curl -s --max-time 30 "$U/app/hold?mark=$T/held&sec=4" > "$T/hold.out" &
hold=$!
wait_until 10 '[ -e "$T/held" ]' || fail "hold did not start"
( cd "$T" && timeout 60 "$T/bin/halst" -z -S appsvr > "$T/halst.out" 2>&1 < /dev/null ) &
halt=$!
# Sent while hold still runs: the handler keeps it until the server is free.
late=$(code --max-time 30 "$U/app/svc1")
wait "$hold" || fail "hold's request failed"
grep -qx "held" "$T/hold.out" || fail "hold's reply: $(cat "$T/hold.out")"
grep -q "korad failed" "$T/hold.out" && fail "an administration call failed during hold: $(cat "$T/hold.out")"
[ "$late" = 503 ] || fail "the request after DOWN got $late, not 503: $(cat "$T/halst.out")"
# The answer is the server's own, not a handler's for a server that has gone.
wait_until 10 'grep -rqs "SVR0095" "$T/log"' || fail "the server did not report the request it refused"
wait "$halt" || fail "halst -S failed: $(cat "$T/halst.out")"
grep -q "SERVER(appsvr" "$T/halst.out" || fail "halst did not report the server down: $(cat "$T/halst.out")"
wait_until 20 '! alive "$pid"' || fail "the server process is still running after halst -S"

node_halt
node_check_clean
echo "PASS: $TEST_NAME"
