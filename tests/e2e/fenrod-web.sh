#!/usr/bin/env bash
# The daemon's web relays through a recording back end: 220 waits for the back end and answers
# every waiting peer together; a waiting peer's requests get code 600; 222 is relayed; a wrong
# password or a password file others can read refuses the login without the password in any log;
# 225 of a failing source answers 2225 with the compiler's output escaped; 223 without orvane.m
# runs the de-compiler first; the last peer leaving stops the back end with SIGUSR2.
TEST_NAME="fenrod web relays"
source "$OV_SOURCE_DIR/tests/e2e/lib/fenrod_env.bash"
command -v jq > /dev/null || fail "jq is missing"

cat > "$T/bin/gramc" <<'SH'
#!/bin/sh
printf 'line 1: bad "key" \\ here/there\n\ttab\001\n'
echo "error on stderr" >&2
exit 1
SH
cat > "$T/bin/ungramc" <<SH
#!/bin/sh
echo "\$*" > "$T/ungramc.args"
printf '*DOMAIN\nfrom ungramc\n' > "\$4"
SH
chmod +x "$T/bin/gramc" "$T/bin/ungramc"
printf 'webuser:Tr1cky-Pw\n' > "$T/config/fenrod.passwd"
chmod 600 "$T/config/fenrod.passwd"

export PELTRA_DELAY=2
fenrod_start -d

frontend "$PORT" "$T" <<'PY' || fail "web manager relay"
import json, os, sys
from rac_frontend import Peer, text
port, T = int(sys.argv[1]), sys.argv[2]
def check(c, what):
    if not c: sys.exit("FAIL " + what)
def node(m):
    return json.loads(text(m))[0]["node"][0]

bad = Peer(port)
bad.send(220, b"wrong-Pw\0", name=b"webuser")
check(bad.read(5) is None and bad.closed(5), "a wrong password closes the peer without a reply")

a, b = Peer(port), Peer(port)
a.send(220, b"Tr1cky-Pw\0", name=b"webuser", node=5)
b.send(220, b"Tr1cky-Pw\0", name=b"webuser", node=6)
a.send(222, b"early\0")
m = a.read(5)
check(m and m["msgtype"] == 2222 and m["rcode"] == 12 and node(m)["error"]["code"] == 600,
      "a request while the back end starts gets 600: %r" % m)
check(b.silent(0.8), "a second registration waits with the first for the back end")
for p in (a, b):
    m = p.read(20)
    check(m and m["msgtype"] == 1220, "1220 once the back end connects: %r" % m)
    j = json.loads(text(m))
    check(j[0]["command"] == "reg" and j[0]["node"][0]["message"] == "Webmanager is ready", "ready text: %r" % j)
a.send(222, b"st -v\0")
m = a.read(10)
check(m and m["msgtype"] == 1222 and m["body"] == b"peltra(-x): st -v\0", "222 relayed to the back end: %r" % m)

a.send(225, b"gramc -i orvane.m\0")
m = a.read(30)
check(m and m["msgtype"] == 2225, "a failing compile answers 2225: %r" % m)
n = node(m)
check(n["error"]["code"] == 601, "code 601")
check(n["error"]["message"] == 'line 1: bad "key" \\ here/there\n\ttab\x01\nerror on stderr\n',
      "the compiler's output escaped and parsed back: %r" % n["error"]["message"])
a.send(225, b"gramc -o ../x\0")
m = a.read(10)
check(m and m["msgtype"] == 2225 and node(m)["error"]["code"] == 601, "225 refuses a name outside config/")

check(not os.path.exists(T + "/config/orvane.m"), "no orvane.m yet")
a.send(223, b"getconfig\0")
m = a.read(30)
check(m and m["msgtype"] == 1223 and text(m) == "*DOMAIN\nfrom ungramc\n", "223 runs the de-compiler first: %r" % m)
check(open(T + "/ungramc.args").read().split() == ["-i", T + "/config/ovconfig", "-o", T + "/config/orvane.m"],
      "ungramc's words")
a.send(224, b"*DOMAIN\nput\n\0")
m = a.read(10)
check(m and m["msgtype"] == 1224 and node(m)["message"] == "Write to orvane.m file complete", "224 writes")
check(open(T + "/config/orvane.m").read() == "*DOMAIN\nput\n", "224 wrote the body")

# A peer that has not logged in gets no web service.
c = Peer(port)
c.send(222, b"st\0")
check(c.closed(5), "222 without a login closes the peer")
b.send(221, b"bye\0")
m = b.read(10)
check(m and m["msgtype"] == 1221 and node(m)["message"] == "Webmanager closed", "221 answers and closes")
check(b.closed(5), "221 closes the peer")
a.close()
PY
wait_until 10 'grep -q "usr2 -x" "$T/peltra.log"' || fail "the last peer leaving did not stop the back end"
grep -q "RAC-00049.*Webmanager user webuser" "$T/fenrod.out" || fail "no RAC-00049 for a wrong password"
! grep -rq -e "wrong-Pw" -e "Tr1cky-Pw" "$T/fenrod.out" "$T/peltra.log" || fail "a password reached a log"

# A password file others can read refuses every login.
chmod 644 "$T/config/fenrod.passwd"
frontend "$PORT" <<'PY' || fail "a readable password file still allowed a login"
import sys
from rac_frontend import Peer
p = Peer(int(sys.argv[1]))
p.send(220, b"Tr1cky-Pw\0", name=b"webuser")
sys.exit(0 if p.read(5) is None and p.closed(5) else "FAIL served")
PY
kill "$FENROD_PID"
wait_until 10 '! kill -0 $FENROD_PID 2>/dev/null' || fail "fenrod did not end on SIGTERM"
echo "PASS: $TEST_NAME"
