#!/usr/bin/env bash
# Engine stickiness: a session cookie ending in an engine's id keeps the requests on that engine;
# when the engine's last link closes its statistics row and engine record go, and the same
# cookie is then served by the engine that is left.
TEST_NAME="session cookies keep requests on their Java engine"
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
engine eng-a --proto 1 --server zone --id eng-a
engine eng-b --proto 2 --server zone --id eng-b
wait_until 20 'grep -q "^registered msgtype=1101" "$T/eng-a.out" && grep -q "^registered msgtype=1101" "$T/eng-b.out"' ||
  fail "engines not registered: $(cat "$T/eng-a.out" "$T/eng-b.out")"

URL=http://127.0.0.1:$PORT/one/x
for id in eng-a eng-b; do
  for _ in 1 2 3 4; do
    got=$(curl -s --max-time 10 -b "JSESSIONID=0123abcd.$id" "$URL")
    case "$got" in
      "engine $id "*) ;;
      *) fail "cookie for $id served by: '$got'" ;;
    esac
  done
done

# eng-a's only link closes: its row is freed and its cookie goes to the engine that is left.
kill "${ENGINE_PID[eng-a]}"
wait_until 10 '! peek zsv 0 0 | grep -q eng-a && ! peek zsv 0 1 | grep -q eng-a' ||
  fail "eng-a's statistics row kept: $(peek zsv 0 0; peek zsv 0 1)"
got=$(curl -s --max-time 10 -b "JSESSIONID=0123abcd.eng-a" "$URL")
case "$got" in
  "engine eng-b "*) ;;
  *) fail "cookie of a gone engine: '$got'" ;;
esac

node_halt
stop_engines
node_check_clean
echo "PASS: $TEST_NAME"
