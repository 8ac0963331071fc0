#!/usr/bin/env bash
# The remote administration daemon's peers and short-lived tools: the tools' output comes back as
# one reply; a quiet tool is waited for and killed when its peer leaves; RCFL stores a source only
# under config/ and only with -i; an empty body gets no reply and an unknown type closes the peer;
# the 23rd peer is closed; another local user gets no service; `fenrod down` stops it.
TEST_NAME="fenrod peers and tools"
source "$OV_SOURCE_DIR/tests/e2e/lib/fenrod_env.bash"

cat > "$T/bin/gramc" <<SH
#!/bin/sh
echo "gramc in \$(pwd): \$*"
[ "\$1" = -i ] && cat "\$2"
exit 16
SH
chmod +x "$T/bin/gramc"

out=$( ( cd "$T" && "$FENROD" -k down ) 2>&1 ); rc=$?
[ $rc = 1 ] || fail "fenrod down without a daemon ended with $rc"
echo "$out" | grep -q "Failed to request fenrod down to ($HOST:$PORT)" || fail "fenrod down without a daemon: $out"

fenrod_start
grep -q "Fenrod is ready to listen on ($HOST:$PORT)" "$T/fenrod.out" || fail "ready line: $(cat "$T/fenrod.out")"
for s in racd racd4webmanager racd4webadmin; do
  [ "$(stat -c %a "$T/path/$s")" = 600 ] || fail "socket $s is not the daemon user's alone"
done

frontend "$PORT" "$T" <<'PY' || fail "tools and messages"
import os, sys, time
from rac_frontend import Peer, text
port, T = int(sys.argv[1]), sys.argv[2]
def check(c, what):
    if not c: sys.exit("FAIL " + what)

p = Peer(port)
p.send(208, b"stenk -n node1\0", node=3)
m = p.read(15)
check(m and m["msgtype"] == 1208 and text(m) == "stenk ran: -n node1\n", "RBOOT answers 1208 with the tool's output: %r" % m)
p.send(209, b"halst -z\0")
m = p.read(15)
check(m and m["msgtype"] == 1209 and "halst ran: -z" in text(m), "RDOWN answers 1209")

# RCFL: the argument words are rcode bytes long, the source follows.
def rcfl(args, src):
    p.send(210, args + src + b"\0", rcode=len(args))
    return p.read(15)
m = rcfl(b"gramc -o ovconfig ", b"*DOMAIN\n")
check(m and m["msgtype"] == 2210 and m["len"] == 0, "RCFL without -i answers a bare 2210: %r" % m)
m = rcfl(b"gramc -i x.m -o ../x ", b"*DOMAIN\n")
check(m and m["msgtype"] == 2210, "RCFL with -o ../x refused")
m = rcfl(b"gramc -i ../evil.m ", b"*DOMAIN\n")
check(m and m["msgtype"] == 2210, "RCFL with -i ../ refused")
check(not os.path.exists(T + "/evil.m") and not os.path.exists(T + "/config/x.m"), "a refused RCFL wrote nothing")
m = rcfl(b"gramc -i new.m -o ovconfig ", b"*DOMAIN\ndom DomainID = 1\n")
check(m and m["msgtype"] == 1210, "good RCFL answers 1210: %r" % m)
check(open(T + "/config/new.m").read() == "*DOMAIN\ndom DomainID = 1\n", "RCFL stored the source under config/")
check(text(m).startswith("gramc in %s/config: -i new.m -o ovconfig" % T) and "dom DomainID = 1" in text(m),
      "the compiler ran on the stored file: %r" % text(m))

# An empty body gets no reply and leaves the link open; an unknown type closes it.
p.send(208, b"")
check(p.silent(1.5), "an empty body gets no reply")
p.send(208, b"stenk again\0")
m = p.read(15)
check(m and m["msgtype"] == 1208, "the link still serves after an empty body")
p.send(299, b"x\0")
check(p.closed(10), "an unknown type closes the peer")

# A quiet tool is waited for; its peer leaving kills it.
q = Peer(port)
q.send(208, b"stenk silent\0")
check(q.read(7) is None, "RBOOT with a quiet tool keeps waiting past one period")
pid = int(open(T + "/stenk.pid").read())
os.kill(pid, 0)
q.close()
for _ in range(150):
    try:
        os.kill(pid, 0)
        st = open("/proc/%d/stat" % pid).read().split()[2]
        if st == "Z": break
    except (ProcessLookupError, FileNotFoundError):
        break
    time.sleep(0.1)
else:
    sys.exit("FAIL the quiet tool was not killed when its peer left")

# 22 peers are served, the 23rd is closed.
peers = [Peer(port) for _ in range(22)]
extra = Peer(port)
check(extra.closed(10), "the 23rd peer is closed")
peers[21].send(209, b"halst -v\0")
m = peers[21].read(15)
check(m and m["msgtype"] == 1209, "the 22nd peer is served")
for x in peers: x.close()
PY

# Another local user's connection gets no service.
chmod 755 "$T" "$STUB_SRC" 2>/dev/null
runuser -u nobody -- env PYTHONPATH="$STUB_SRC" python3 - "$PORT" <<'PY' || fail "another local user was served"
import sys
from rac_frontend import Peer
p = Peer(int(sys.argv[1]))
p.send(208, b"stenk -n other\0")
m = p.read(10)
sys.exit(0 if m is None and p.closed(5) else "FAIL another user got %r" % m)
PY
! grep -q "other" "$T/stenk.args" || fail "another user's request ran the tool"

out=$( ( cd "$T" && "$FENROD" -k down ) 2>&1 ); rc=$?
[ $rc = 0 ] || fail "fenrod down ended with $rc: $out"
echo "$out" | grep -q "Fenrod down request to ($HOST:$PORT) success" || fail "fenrod down: $out"
wait_until 10 '! kill -0 $FENROD_PID 2>/dev/null' || fail "fenrod still runs after fenrod down"
[ ! -e "$T/path/racd" ] || fail "racd left after the stop"
echo "PASS: $TEST_NAME"
