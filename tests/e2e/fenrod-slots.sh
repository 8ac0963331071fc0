#!/usr/bin/env bash
# The daemon's loop and peer table under a hostile local user: connections of another user that
# never log in give their slots back (22 of them do not lock the node's own tools out); half a
# message on one link does not hold another peer's request; an address that keeps failing the web
# login is refused unchecked for a while (RAC-00051), even with the right password.
TEST_NAME="fenrod slots, partial messages and failed logins"
source "$OV_SOURCE_DIR/tests/e2e/lib/fenrod_env.bash"
if [ "$(id -u)" != 0 ] || ! command -v runuser > /dev/null || ! id nobody > /dev/null 2>&1; then
  echo "SKIP: $TEST_NAME: needs root and the user nobody to act as another local user"
  exit 77
fi
printf 'webuser:Tr1cky-Pw\n' > "$T/config/fenrod.passwd"
chmod 600 "$T/config/fenrod.passwd"
fenrod_start -d

# Another local user fills every slot and stays idle; it holds them until told to let go.
chmod 755 "$T" "$STUB_SRC" 2> /dev/null
runuser -u nobody -- env PYTHONPATH="$STUB_SRC" python3 - "$PORT" "$T/idle.ready" > "$T/idle.out" 2>&1 <<'PY' &
import socket, sys, time
from rac_frontend import Peer
port = int(sys.argv[1])
peers = [Peer(port) for _ in range(22)]
print("ready", flush=True)
time.sleep(20)
PY
IDLE=$!
wait_until 10 "grep -q ready '$T/idle.out'" || fail "the idle peers did not connect: $(cat "$T/idle.out")"

frontend "$PORT" <<'PY' || fail "the node's own tools after idle peers of another user"
import socket, sys, time
from rac_frontend import Peer, text
port = int(sys.argv[1])
def check(c, what):
    if not c: sys.exit("FAIL " + what)

# The node's own tool is served although another user's idle links took every slot.
p = Peer(port)
p.send(208, b"stenk -n mine\0")
m = p.read(15)
check(m and m["msgtype"] == 1208 and "stenk ran: -n mine" in text(m), "RBOOT while idle peers hold the table: %r" % m)

# Half a header on one link; another link is still served at once.
from rac_frontend import header
late = header(208, body=b"stenk late\0") + b"stenk late\0"
half = Peer(port)
half.s.sendall(late[:34])
q = Peer(port)
q.send(209, b"halst -z\0")
m = q.read(10)
check(m and m["msgtype"] == 1209, "a peer behind half a message was not served: %r" % m)
# The half message is finished later and answered.
half.s.sendall(late[34:])
m = half.read(15)
check(m and m["msgtype"] == 1208 and "stenk ran: late" in text(m), "the message finished late: %r" % m)

# Wrong web manager passwords: the first are checked and refused; then the address waits, and
# even the right password is refused unchecked.
for i in range(8):
    w = Peer(port)
    w.send(220, b"wrong-Pw\0", name=b"webuser")
    check(w.read(5) is None and w.closed(5), "wrong password %d was answered" % i)
w = Peer(port)
w.send(220, b"Tr1cky-Pw\0", name=b"webuser")
check(w.read(5) is None and w.closed(5), "the right password right after repeated failures was taken")
PY

kill "$IDLE" 2> /dev/null
wait "$IDLE" 2> /dev/null
grep -q "RAC-00053\] Closed a peer that did not log in within 5 seconds\|RAC-00052\] Closed a peer that has not logged in" "$T/fenrod.out" ||
  fail "no log line for a reclaimed slot"
grep -q "RAC-00051\] Repeated failed logins. Logins from 127.0.0.1 are refused unchecked" "$T/fenrod.out" ||
  fail "no RAC-00051 for repeated failed logins"
[ "$(grep -c 'RAC-00049.*Webmanager user webuser' "$T/fenrod.out")" -le 4 ] || fail "logins were checked during the wait"
! grep -q -e "wrong-Pw" -e "Tr1cky-Pw" "$T/fenrod.out" || fail "a password reached a log"
kill "$FENROD_PID"
wait "$FENROD_PID" 2> /dev/null
echo "PASS: $TEST_NAME"
