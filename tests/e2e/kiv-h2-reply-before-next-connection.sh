#!/usr/bin/env bash
# An HTTP/2 connection's reply leaves before the handler reads the next connection: four h2c (and
# then four h2 over TLS) connections each send one GET while the handler is stopped, so that one
# wait of its loop finds all four ready; the handler's system calls (strace) must show each
# connection's reply written before another connection's request is read, as the replies of one
# connection never wait for the work of the others. Every reply is also checked whole. Without
# strace, or when the handler cannot be traced, the replies are checked and the test reports a skip.
TEST_NAME="HTTP/2 reply written before the next connection is read"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
PY=/usr/bin/python3
$PY -c 'import h2' 2> /dev/null || skip "python3-h2 is not installed"
command -v openssl > /dev/null || skip "openssl is not installed"
STRACE=$(command -v strace || true)
STRACEPID=
HANDLER=
# A handler left stopped by a failed run would keep the node from halting.
trap '[ -n "$HANDLER" ] && kill -CONT "$HANDLER" 2> /dev/null; [ -n "$STRACEPID" ] && kill "$STRACEPID" 2> /dev/null; cleanup' EXIT

CONNS=4
mkdir -p "$T/docs"
for i in $(seq 0 $((CONNS - 1))); do
  head -c 612 /dev/urandom > "$T/docs/c$i.bin"
done
source "$OV_SOURCE_DIR/tests/e2e/lib/h2_node.bash"
h2_node_up

# client.py PORT MODE DOCS LIB PID DIR: opens the connections and answers two warm-up GETs on
# each (the files are then in the handler's caches), writes DIR/ready and waits for DIR/traced;
# then stops the handler (PID 0: does not), sends one GET on each connection, lets the handler
# go on and reads the replies. Prints "N ok" or what was wrong.
cat > "$T/client.py" <<'PY'
import hashlib, os, signal, sys, time
import h2.events

port, tls, docs, lib, pid, where = int(sys.argv[1]), sys.argv[2] == "tls", sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6]
conns = int(os.environ.get("CONNS", "4"))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, lib)
from h2_client import GET, body, connect, ended, pump

scheme = "https" if tls else "http"
links = [connect(port, tls=tls) for _ in range(conns)]
want = [hashlib.sha256(open("%s/c%d.bin" % (docs, i), "rb").read()).hexdigest() for i in range(conns)]

def fetch_all(before_wait=None):
    sids = []
    for i, (s, c) in enumerate(links):
        sid = c.get_next_available_stream_id()
        c.send_headers(sid, GET("/c%d.bin" % i, scheme), end_stream=True)
        s.sendall(c.data_to_send())
        sids.append(sid)
    if before_wait:
        before_wait()
    bad = []
    for i, ((s, c), sid) in enumerate(zip(links, sids)):
        got = pump(s, c, ended(sid), limit=10, ack=True)
        status = [dict(e.headers).get(":status") for e in got if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid]
        data = body(got, sid)
        if status != ["200"] or hashlib.sha256(data).hexdigest() != want[i]:
            bad.append("connection %d: status %s, %d bytes" % (i, status, len(data)))
    return bad

def states():
    """The state letter of each of the handler's threads, and whether a tracer holds it."""
    out = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            st = open("/proc/%d/task/%s/stat" % (pid, tid)).read().rsplit(")", 1)[1].split()[0]
            traced = [l for l in open("/proc/%d/task/%s/status" % (pid, tid)) if l.startswith("TracerPid:")]
        except OSError:
            continue
        out.append((st, traced[0].split()[1] != "0" if traced else False))
    return out

def stopped():
    # A traced thread shows "t" at each of its traced calls too, for a moment: the whole process
    # is stopped when its untraced threads are ("T") and the traced one stays "t" over samples.
    for _ in range(5):
        now = states()
        if not now or any(st != ("t" if traced else "T") for st, traced in now):
            return False
        time.sleep(0.01)
    return True

def wait_for(what, limit):
    end = time.time() + limit
    while time.time() < end and not what():
        time.sleep(0.02)
    return what()

bad = fetch_all() + fetch_all()
open(os.path.join(where, "ready"), "w").close()
if not bad and pid:
    if not wait_for(lambda: os.path.exists(os.path.join(where, "traced")), 20):
        sys.exit("strace never started")
    os.kill(pid, signal.SIGSTOP)
    if not wait_for(stopped, 10):
        seen = states()
        os.kill(pid, signal.SIGCONT)
        sys.exit("the handler did not stop (threads %s)" % seen)
    # The requests are in the sockets before the handler runs again: its next wait finds them all.
    bad = fetch_all(before_wait=lambda: (time.sleep(0.3), os.kill(pid, signal.SIGCONT)))
print("; ".join(bad) if bad else "%d ok" % conns)
PY

# order.py TRACE CONNS: for every batch of events (the calls after one epoll_wait), the reads and
# writes on the descriptors that were both read and written in it; fails when a descriptor is
# read while another descriptor's request has been read and its reply not yet written, or when no
# batch held CONNS such descriptors (the requests did not come in one wait: nothing was tested,
# status 2, and the round is run again).
cat > "$T/order.py" <<'PY'
import re, sys
conns = int(sys.argv[2])
call = re.compile(r"^(?:\d+\s+)?(\w+)\((\d+),.*\)\s+=\s+(-?\d+)")
batches, cur = [], None
for line in open(sys.argv[1]):
    if "epoll_wait" in line and re.search(r"=\s+[1-9]\d*", line):
        cur = []
        batches.append(cur)
        continue
    m = call.match(line)
    if not m or cur is None or int(m.group(3)) <= 0:
        continue
    name, fd = m.group(1), m.group(2)
    if name in ("read", "recvfrom", "readv", "recvmsg"):
        cur.append(("r", fd))
    elif name in ("write", "writev", "sendto", "sendmsg"):
        cur.append(("w", fd))
widest = 0
for b in batches:
    both = {fd for op, fd in b if op == "r"} & {fd for op, fd in b if op == "w"}
    widest = max(widest, len(both))
    pending = []
    for op, fd in b:
        if fd not in both:
            continue
        if op == "r":
            others = [p for p in pending if p != fd]
            if others:
                print("fd %s read while the replies of fd %s waited: %s" % (fd, ",".join(others),
                      " ".join(o + f for o, f in b if f in both)))
                sys.exit(1)
            if fd not in pending:
                pending.append(fd)
        elif fd in pending:
            pending.remove(fd)
if widest < conns:
    print("no wait found the %d connections ready together (at most %d)" % (conns, widest))
    sys.exit(2)
print("each of %d connections answered before the next was read" % widest)
PY

HANDLER=$(kiv_pids | head -1)
[ -n "$HANDLER" ] || fail "no handler pid"
traced=0
for mode in clear tls; do
  # A round whose requests did not come to the handler in one wait (a loaded machine ran the
  # handler before the last one arrived) tested nothing: it is run again, three times at most.
  for attempt in 1 2 3; do
    port=$PORT
    [ $mode = tls ] && port=$TLSPORT
    run=$T/run.$mode
    mkdir -p "$run"
    pid=0
    [ -n "$STRACE" ] && pid=$HANDLER
    CONNS=$CONNS timeout 60 $PY "$T/client.py" "$port" $mode "$T/docs" "$OV_SOURCE_DIR/tests/e2e/lib" "$pid" "$run" \
      > "$run/client.out" 2>&1 &
    client=$!
    wait_until 30 '[ -e "$run/ready" ] || ! kill -0 $client 2> /dev/null' || fail "the client did not warm up ($mode)"
    if [ -n "$STRACE" ] && kill -0 $client 2> /dev/null; then
      # The loop's thread alone: its calls are the order the connections were served in.
      "$STRACE" -qq -e trace=epoll_wait,read,recvfrom,readv,recvmsg,write,writev,sendto,sendmsg \
        -o "$run/strace" -p "$HANDLER" 2> "$run/strace.err" &
      STRACEPID=$!
      if wait_until 10 '! grep -q "TracerPid:[[:space:]]*0$" /proc/"$HANDLER"/status'; then
        touch "$run/traced"
      else
        kill "$STRACEPID" 2> /dev/null
        wait "$STRACEPID" 2> /dev/null
        STRACEPID=
        STRACE=
        echo "strace could not attach: $(cat "$run/strace.err")"
      fi
    fi
    if [ -z "$STRACE" ] && [ ! -e "$run/traced" ]; then
      touch "$run/traced"  # a client still waiting goes on untraced (and is then only checked)
    fi
    wait $client || fail "client ($mode): $(cat "$run/client.out")"
    got=$(cat "$run/client.out")
    [ "$got" = "$CONNS ok" ] || fail "replies ($mode): $got"
    if [ -n "$STRACEPID" ]; then
      # strace writes a call once the thread that made it has gone on; the replies are out before.
      wait_until 10 'at_rest "$HANDLER"' || fail "the handler's threads did not come to rest under strace ($mode)"
      kill -INT "$STRACEPID" 2> /dev/null
      wait "$STRACEPID" 2> /dev/null
      STRACEPID=
      rc=0
      order=$($PY "$T/order.py" "$run/strace" $CONNS) || rc=$?
      if [ $rc = 2 ] && [ $attempt -lt 3 ]; then
        echo "$mode: $order; again"
        rm -rf "$run"
        continue
      fi
      [ $rc = 0 ] || fail "$mode: $order"
      echo "$mode: $order"
      traced=1
    fi
    break
  done
done
node_halt
[ $traced = 1 ] || skip "strace is not available: the replies are whole, their order was not traced"
echo "PASS: $TEST_NAME"
