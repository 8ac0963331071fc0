#!/usr/bin/env bash
# With two NODE sections gramc sends message 210 (the command line plus "-n <node> ", then the source)
# to the other node's RacPort and prints the text of the reply; a refusal (2210) fails the run.
source "${OV_SOURCE_DIR:?}/tests/e2e/lib/gramc_env.bash"

# The remote administration daemon double (one node message in, one reply out).
start_double() {  # $1 reply message type, $2 reply text ("" for a bare header)
  rm -f "$T/port" "$T/got"
  python3 "$OV_SOURCE_DIR/tests/e2e/stubs/rac_double.py" "$T" "$1" "$2" &
  DOUBLE_PID=$!
  wait_until 10 '[ -e "$T/port" ]' || fail "the double did not start"
  PORT=$(cat "$T/port")
}

write_source() {
  cat > "$T/config/two.m" <<SRC
*DOMAIN
dom     NLiveInq = 30
*NODE
node1   NodeName = "\$NODENAME",
        OrvaneDir = "\${ORVANEDIR}",
        ShmKey = 0x9100,
        Kiv = 1
node2   NodeName = "127.0.0.1",
        OrvaneDir = "\${ORVANEDIR}",
        ShmKey = 0x9200,
        Kiv = 1,
        RacPort = $PORT
*KIV_THREAD
node1   WorkerThreads = 4
SRC
}

start_double 1210 "node2 compiled it"
write_source
out=$("$GRAMC" -i two.m)
rc=$?
wait "$DOUBLE_PID"
[ "$rc" = 16 ] || fail "status $rc, expected 16; output:
$out"
case "$out" in
  *"Remote CFL starts for the remote node (node2)"*"node2 compiled it "*) ;;
  *) fail "the reply text is not printed; got:
$out" ;;
esac
args="$GRAMC -i two.m -n node2 "
expected_len=$(( ${#args} + $(stat -c %s "$T/config/two.m") ))
head -1 "$T/got" | grep -qx "msgtype=210 rcode=${#args} len=$expected_len" ||
  fail "message header: $(head -1 "$T/got"), expected msgtype=210 rcode=${#args} len=$expected_len"
{ printf '%s' "$args"; cat "$T/config/two.m"; } > "$T/expected_body"
tail -c +"$(( $(head -1 "$T/got" | wc -c) + 1 ))" "$T/got" > "$T/body"
cmp -s "$T/body" "$T/expected_body" || fail "the body is not the argument text followed by the source"

start_double 2210 ""
write_source
out=$("$GRAMC" -i two.m)
rc=$?
wait "$DOUBLE_PID"
[ "$rc" = 1 ] || fail "a 2210 answer must make gramc exit 1, got $rc; output:
$out"
case "$out" in
  *"No message from remote node (node2) "*) ;;
  *) fail "expected the no-message line; got:
$out" ;;
esac

echo "gramc-be-remote: all checks passed"
