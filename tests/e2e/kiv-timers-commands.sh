#!/usr/bin/env bash
# The administrator's commands on a real node: INFO 7 lists the connected clients (and answers
# with no records when there are none), DISCON closes one slot or refuses a bad one, and a
# graceful DOWN closes idle clients and ends the handler after its last client. The initial
# connection time-out is long here, so that no client is closed by it however slow the machine;
# kiv-initial-timeout.sh measures it.
TEST_NAME=${INITIAL_TIMEOUT:+"initial connection time-out"}
TEST_NAME=${TEST_NAME:-"handler timers and manager commands"}
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
ADM=$STUBS/stub_admcmd

NODE_EXTRA="InitialConnectionTimeout = ${INITIAL_TIMEOUT:-120}, CliChkIntval = 1," node_config 1
cat >> "$T/config/orvane.m" <<'CFG'

*LOGLEVEL
.kiv        Level = "DEBUG"
CFG
( cd "$T/config" && ORVANEDIR=$T "$GRAMC" -i orvane.m -o ovconfig > "$T/gramc.out" 2>&1 )
grep -q "Successfully created" "$T/gramc.out" || fail "gramc refused the node: $(cat "$T/gramc.out")"
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
KPID=$(kiv_pids)
adm() { STUB_LOG=$T/adm.log timeout 20 "$ADM" "$@" 2> /dev/null; }

# A client that connects and stays silent; its pid and the time it connected.
silent() { python3 -c '
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
t = time.time()
s.settimeout(30)
try:
    d = s.recv(1)
except Exception:
    d = None
print("closed" if d == b"" else "open", round(time.time() - t, 1), flush=True)
' "$PORT"; }
kiv_clients() { ss -tnp state established "( sport = :$PORT )" 2>/dev/null | grep -c "pid=$KPID,"; }
initial_closes() { kiv_lines | grep -c "KIV-00458\] InitialConnectionTimeout expired"; }

out=$(adm -m 129 -a 7)
grep -q "^answer msgtype=1129 rcode=7 cd=0 etc=0 flags=0 len=0" <<< "$out" || fail "INFO 7 without clients: $out"

if [ -n "${INITIAL_TIMEOUT:-}" ]; then
  # Two silent clients are closed once InitialConnectionTimeout has passed.
  silent > "$T/s1" &
  S1PID=$!
  silent > "$T/s2" &
  S2PID=$!
  wait "$S1PID" "$S2PID"
  for f in "$T/s1" "$T/s2"; do
    read -r state took < "$f"
    [ "$state" = closed ] || fail "silent client not closed: $(cat "$f")"
    # The handler counts whole seconds on the loop's clock, which may lag the accept by a turn,
    # and sweeps once a second: a 3 s limit closes after more than 1 s (never at once) and well
    # before the client gives up.
    awk -v t="$took" -v lim="$INITIAL_TIMEOUT" 'BEGIN { exit !(t > lim - 2 && t <= lim + 4) }' ||
      fail "InitialConnectionTimeout $INITIAL_TIMEOUT closed after $took s"
  done
  wait_until 5 '[ "$(initial_closes)" = 2 ]' || fail "KIV-00458 lines: $(initial_closes), want 2"
  node_halt
  echo "PASS: $TEST_NAME"
  exit 0
fi

# Two silent clients: INFO 7 lists both with their address and a small idle time.
silent > "$T/s1" &
S1PID=$!
silent > "$T/s2" &
S2PID=$!
wait_until 10 '[ "$(kiv_clients)" = 2 ]' || fail "the handler did not take both clients"
info_has() { out=$(adm -m 129 -a 7); [ "$(grep -c "^ci " <<< "$out")" = "$1" ]; }
wait_until 10 'info_has 2' || fail "INFO 7 records: $out"
grep "^ci " <<< "$out" | grep -v "remote=127.0.0.1" && fail "INFO 7 remote address: $out"
grep "^ci " <<< "$out" | awk '{for(i=1;i<=NF;i++) if ($i ~ /^idle=/) { split($i,a,"="); if (a[2] > 20) exit 1 }}' ||
  fail "INFO 7 idle time: $out"
# DISCON closes them (slot numbers from the listing); the initial time-out never does here.
# shellcheck disable=SC2013 # slot numbers are plain words
for slot in $(sed -n 's/^ci clid=\([0-9]*\) .*/\1/p' <<< "$out"); do
  out2=$(adm -m 133 -a 0 -c $((slot % 65536)))
  grep -q "^answer msgtype=1133 rcode=0 " <<< "$out2" || fail "DISCON of slot $slot: $out2"
done
wait "$S1PID" "$S2PID"
for f in "$T/s1" "$T/s2"; do
  read -r state took < "$f"
  [ "$state" = closed ] || fail "DISCON did not close the socket: $(cat "$f")"
done

# DISCON: a bad index, a free slot, then one live client.
out=$(adm -m 133 -a 0 -c -1)
grep -q "^answer msgtype=2133 rcode=103 " <<< "$out" || fail "DISCON -1: $out"
out=$(adm -m 133 -a 0 -c 9)
grep -q "^answer msgtype=2133 rcode=153 " <<< "$out" || fail "DISCON of a free slot: $out"
silent > "$T/s3" &
S3PID=$!
wait_until 10 'info_has 1' || fail "the handler did not take the client: $out"
slot=$(sed -n 's/^ci clid=\([0-9]*\) .*/\1/p' <<< "$out")
[ -n "$slot" ] || fail "no client listed for DISCON"
out=$(adm -m 133 -a 0 -c $((slot % 65536)))
grep -q "^answer msgtype=1133 rcode=0 " <<< "$out" || fail "DISCON of slot $slot: $out"
wait "$S3PID"
read -r state took < "$T/s3"
[ "$state" = closed ] || fail "DISCON did not close the socket: $(cat "$T/s3")"
[ "$(initial_closes)" = 0 ] || fail "a client was closed by the initial time-out"

# Graceful DOWN: the idle client is closed and the handler leaves with status 0.
silent > "$T/s4" &
S4PID=$!
wait_until 10 'info_has 1' || fail "the handler did not take the last client: $out"
( cd "$T" && timeout 60 "$T/bin/halst" -G 30 > "$T/halt.out" 2>&1 < /dev/null ) || true
wait "$S4PID"
read -r state took < "$T/s4"
[ "$state" = closed ] || fail "graceful DOWN did not close the idle client: $(cat "$T/s4")"
[ "$(initial_closes)" = 0 ] || fail "the last client was closed by the initial time-out, not by the graceful DOWN"
wait_until 15 '! alive "$KPID"' || fail "handler still running after its last client"
wait_until 15 '! alive "$MOXPID"' || fail "manager still running after the graceful DOWN"
mox_lines | grep -q "KIV($KPID).*abnormal\|KIV($KPID).*ABEND" && fail "handler ended abnormally"
MOXPID=
node_check_clean
echo "PASS: $TEST_NAME"
