#!/usr/bin/env bash
# Connections that never register cannot lock the node's own processes out of the manager: with
# every peer slot (Kiv + MaxSprs + 20 = 21 here) held by a silent connection, a REGISTER waits
# until the silent ones are given up and is then answered 1101; connections closed as fast as they
# are opened never make a real registration fail.
TEST_NAME="silent and closed connections do not lock out registration"
source "$OV_SOURCE_DIR/tests/e2e/lib/mox_env.bash"

make_config -j 1
start_mox
SLOTS=21
MOXD=$T/path/moxd

# Holds n connections open without a byte sent; prints "open" once they are all connected.
python3 - "$MOXD" $SLOTS > "$T/idle.out" <<'PY' &
import socket, sys, time
conns = []
for _ in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    conns.append(s)
print("open", flush=True)
time.sleep(120)
PY
disown $!  # killed by the clean-up, without a job report
wait_until 10 'grep -q open "$T/idle.out"' || fail "silent connections not opened"
# Every slot is taken once the manager holds all of them (beside its listening socket).
wait_until 10 '[ $(find /proc/$MOXPID/fd -lname "socket:*" | wc -l) -ge $((SLOTS + 1)) ]' ||
  fail "manager did not take the silent connections"

start=$(date +%s)
: > "$T/one.log"
STUB_LOG=$T/one.log timeout 15 "$STUBS/stub_adm" -o -r 2
grep -q "reply msgtype=1101" "$T/one.log" || fail "REGISTER behind silent connections: $(cat "$T/one.log")"
took=$(( $(date +%s) - start ))
[ $took -le 8 ] || fail "REGISTER answered only after $took s"
[ "$(count_code 'MOX-00193\] Closing a connection that did not register in time')" -ge 1 ] ||
  fail "silent connections were not given up with MOX-00193"
[ "$(count_code 'MOX-00107')" = 0 ] || fail "a connection was refused for want of a slot"

# Connections opened and closed at once, from a bounded loop, while real clients register.
python3 - "$MOXD" > "$T/flood.out" <<'PY' &
import socket, sys, time
end = time.time() + 4
n = 0
while time.time() < end and n < 20000:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    s.close()
    n += 1
print("flood", n, flush=True)
PY
flood=$!
ok=0
for round in $(seq 1 15); do
  : > "$T/one.log"
  STUB_LOG=$T/one.log timeout 15 "$STUBS/stub_adm" -o -r 2
  grep -q "reply msgtype=1101" "$T/one.log" || fail "REGISTER $round during the connect/close loop: $(cat "$T/one.log")"
  ok=$((ok + 1))
done
wait $flood
grep -q "^flood [1-9]" "$T/flood.out" || fail "connect/close loop did not run: $(cat "$T/flood.out")"
[ "$(count_code 'MOX-00107')" = 0 ] || fail "a connection was refused for want of a slot during the loop"
kill -0 "$MOXPID" || fail "manager ended"
echo "PASS: $TEST_NAME"
