#!/usr/bin/env bash
# Start-up and registration: the four segments exist with their computed sizes and are recorded in
# the PID file (segment 4 included); a handler gets 1101 with key, start time, size and slot;
# refusals carry their codes; an unknown message is reported; the manager signals only the pid
# the socket vouches for.
TEST_NAME="manager start-up and registration"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

make_config -j 1
before=$(date +%s)
start_mox

# One handler, no servers, no clients, no logs, no rings: S2 = 16 + 8 + 552 x 5, S3 = 160 and the
# node's Digest nonce table (56 + 88 x 1024), S4 = 2.
for row in "0 $S1" "1 2784" "2 $((160 + 90168))" "3 2"; do
  # shellcheck disable=SC2086 # a row of words, split on purpose
  set -- $row
  got=$(seg_bytes $((KEY + $1)))
  [ "$got" = "$2" ] || fail "segment $(( $1 + 1 )) has size '$got', expected $2"
done

# The PID file starts with the run's record: magic, status 0, type -1, the ids of all four segments.
read -r -d '' -a head < <(od -An -t d4 -N 64 "$T/path/orvane.pid")
[ "${head[0]}" = 5439 ] && [ "${head[1]}" = 0 ] && [ "${head[2]}" = -1 ] || fail "PID file header: ${head[*]}"
[ "${head[3]}" = "$(seg_id "$KEY")" ] || fail "PID file: segment 1 id ${head[3]}"
[ "${head[4]}" = "$(seg_id $((KEY + 1)))" ] || fail "PID file: segment 2 id ${head[4]}"
[ "${head[5]}" = "$(seg_id $((KEY + 2)))" ] || fail "PID file: segment 3 id ${head[5]}"
[ "${head[6]}" = "$(seg_id $((KEY + 3)))" ] || fail "PID file: segment 4 id ${head[6]} not recorded"
[ "${head[15]}" = "$KEY" ] || fail "PID file: key ${head[15]}"

spawn "$T/bin/kiv"
wait_until 10 '[ $(registrations kiv) -ge 1 ]' || fail "stub handler did not register"
line=$(grep "^kiv .* reply" "$STUB_LOG")
echo "$line" | grep -q "msgtype=1101 rcode=0 etc=$KEY " || fail "handler reply: $line"
# shellcheck disable=SC2001 # the line stays whole when it has no clen, which the check reports
clen=$(echo "$line" | sed 's/.* clen=\([0-9-]*\).*/\1/')
[ "$clen" -ge "$before" ] && [ "$clen" -le "$(date +%s)" ] || fail "handler reply start time $clen"
echo "$line" | grep -q "txclii=$S1 cd=0 clid=-1" || fail "handler reply size or slot: $line"

# Refusals: each row is the stub, its options and the expected answer, with one listener and one
# administration client of kind 1 registered and staying.
spawn "$STUBS/stub_pyl"
spawn "$STUBS/stub_adm" -r 1
wait_until 10 '[ $(registrations pyl) -ge 1 ]' || fail "stub listener did not register"
wait_until 10 '[ $(registrations adm) -ge 1 ]' || fail "stub administration client did not register"
# The listener learns of the one ready handler; it always holds slot 1.
grep -q "^pyl .* reply msgtype=1101 rcode=1 .* cd=1 clid=-1 seqno=0 flags=1" "$STUB_LOG" ||
  fail "listener reply: $(grep '^pyl' "$STUB_LOG")"
while IFS='|' read -r stub opts expect; do
  : > "$T/one.log"
  # shellcheck disable=SC2086 # holds several options, split on purpose
  STUB_LOG=$T/one.log "$STUBS/$stub" -o $opts
  grep -q "reply msgtype=$expect" "$T/one.log" || fail "$stub $opts: expected $expect, got $(cat "$T/one.log")"
done <<'CASES'
stub_pyl||2101 rcode=131
stub_kiv||2101 rcode=122
stub_adm|-r 1|2101 rcode=141
stub_adm|-r 2|1101
CASES

# Messages the manager does not know are reported and passed over.
: > "$T/one.log"
STUB_LOG=$T/one.log "$STUBS/stub_adm" -o -r 3 -u 4242
wait_until 10 '[ $(count_code "MOX-00089\] Unexpected message from tproc. msgtype=4242") -ge 1 ]' ||
  fail "unknown message not reported with MOX-00089"

# A claimed pid that is not the peer's is not taken: the PID file records the real one.
"$STUBS/stub_adm" -o -r 4 -p 1 > /dev/null
wait_until 10 '[ $(count_code MOX-00158) -ge 1 ]' || fail "false pid claim not reported"
"$STUBS/stub_pyl" -o -p 1 > /dev/null 2>&1 || true
od -An -t d4 -w64 "$T/path/orvane.pid" | awk '$2==1 && $5==1 {bad=1} END {exit bad}' ||
  fail "a start record carries the claimed pid 1"

kill -0 "$MOXPID" || fail "manager ended during registration"
echo "PASS: $TEST_NAME"
