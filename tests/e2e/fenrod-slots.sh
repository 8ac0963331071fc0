#!/usr/bin/env bash
# The daemon's loop and peer table under a hostile local user: connections of another user that
# never log in give their slots back (22 of them do not lock the node's own tools out); a request
# another user sends and closes at once is not taken for root's; half a message on one link does
# not hold another peer's request; an address that keeps failing the web login is refused
# unchecked for a wait that doubles (RAC-00051), even with the right password, and checked again
# once the wait is over.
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

# Another user sends a tool request and closes at once: what the daemon then finds of that socket
# is soon only the kernel's time-wait entry, listed as root's, and must not pass for root. (Checked
# at the end: the daemon takes this request before the next peer's.)
runuser -u nobody -- env PYTHONPATH="$STUB_SRC" python3 - "$PORT" <<'PY' || fail "the closing peer of another user did not connect"
import sys
from rac_frontend import Peer
p = Peer(int(sys.argv[1]))
p.send(208, b"stenk -n stolen\0")
p.close()
PY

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

PY

# Wrong web manager passwords: the first three are checked and refused, the fourth earns a wait of
# 1 second, and a try past each wait is checked again and doubles it (2, then 4 seconds). The
# daemon counts a wait from the end of the check that earned it: no earlier than the try was sent
# and no later than its close was seen, so sleeping from the close is past it, and a try seen
# closed within the wait of its send fell inside it. Tries inside the 4-second wait, the right
# password among them, are refused unchecked.
status=0
frontend "$PORT" <<'PY' || status=$?
import sys, time
from rac_frontend import Peer
port = int(sys.argv[1])
WAIT_SLACK = 0.05  # the daemon's clock is read in milliseconds
def check(c, what):
    if not c: sys.exit("FAIL " + what)
def attempt(password):
    sent = time.monotonic()
    w = Peer(port)
    w.send(220, password + b"\0", name=b"webuser")
    refused = w.read(5) is None and w.closed(5)
    return sent, time.monotonic(), refused

for i in range(4):
    sent, seen, refused = attempt(b"wrong-Pw")
    check(refused, "wrong password %d was answered" % i)
for wait in (1, 2):
    time.sleep(max(0.0, seen + wait + WAIT_SLACK - time.monotonic()))
    sent, seen, refused = attempt(b"wrong-Pw")
    check(refused, "a wrong password after a %d-second wait was answered" % wait)
window_end = sent + 4
inside = [attempt(b"wrong-Pw") for _ in range(3)] + [attempt(b"Tr1cky-Pw")]
for i, (_, _, refused) in enumerate(inside[:-1]):
    check(refused, "wrong password %d in the wait was answered" % i)
check(inside[-1][2], "the right password right after repeated failures was taken")
if inside[-1][1] >= window_end:
    print("the tries took %.2f s, past the 4-second wait they had to fall in" % (inside[-1][1] - sent))
    sys.exit(77)
PY
[ "$status" = 77 ] && skip "this machine was too slow to try logins within a 4-second wait"
[ "$status" = 0 ] || fail "failed web logins and their waits"

kill "$IDLE" 2> /dev/null
wait "$IDLE" 2> /dev/null
grep -q "RAC-00053\] Closed a peer that did not log in within 5 seconds\|RAC-00052\] Closed a peer that has not logged in" "$T/fenrod.out" ||
  fail "no log line for a reclaimed slot"
for wait in 1 2 4; do
  grep -q "RAC-00051\] Repeated failed logins. Logins from 127.0.0.1 are refused unchecked for $wait seconds" "$T/fenrod.out" ||
    fail "no RAC-00051 for a wait of $wait seconds after repeated failed logins"
done
checked=$(grep -c 'RAC-00049.*Webmanager user webuser' "$T/fenrod.out")
[ "$checked" = 6 ] || fail "$checked logins checked, not the 6 outside the waits"
! grep -q "stolen" "$T/stenk.args" 2> /dev/null ||
  fail "a request of another user that closed at once ran as root's: $(grep stolen "$T/stenk.args")"
! grep -q -e "wrong-Pw" -e "Tr1cky-Pw" "$T/fenrod.out" || fail "a password reached a log"
kill "$FENROD_PID"
wait "$FENROD_PID" 2> /dev/null
echo "PASS: $TEST_NAME"
