#!/usr/bin/env bash
# The health ping of pooled back-end connections: an idle pooled connection is pinged with
# "HEAD /<PersistentServerCheckUrl> HTTP/1.1" naming the server's address as Host, again and
# again while the back end answers 200 (and stays in the pool for the next request); a back end
# that answers 404 loses the connection (KIV-00439), one that stops answering loses it once the
# ping is overdue (KIV-00436); when it answers again a new connection serves and stays pooled.
TEST_NAME="reverse proxy health ping"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

# The back end: answers a ping as the file $T/mode says (200, 404 or stall), every GET with "ok";
# logs "<connection> <request line> <Host>" per request and "<connection> closed" at a close.
UP=$(free_port) || fail "no free port"
ULOG=$T/upstream.log
echo 200 > "$T/mode"
python3 - "$UP" "$ULOG" "$T/mode" > "$T/upstream.out" 2>&1 <<'PY' &
import socket, sys, threading
port, log_file, mode_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
lock = threading.Lock()
def log(line):
    with lock, open(log_file, "a") as f:
        f.write(line + "\n")
def serve(s, n):
    buf = b""
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                data = s.recv(65536)
                if not data:
                    return
                buf += data
            head, buf = buf.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            host = next((l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith("host:")), "-")
            log("%d %s %s" % (n, lines[0], host))
            if lines[0].startswith("HEAD "):
                mode = open(mode_file).read().strip()
                if mode == "stall":
                    continue
                s.sendall(b"HTTP/1.1 %s X\r\nContent-Length: 2\r\n\r\n" % mode.encode())
            else:
                s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    except OSError:
        pass
    finally:
        log("%d closed" % n)
        s.close()
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", port))
ls.listen(16)
n = 0
while True:
    s, _ = ls.accept()
    n += 1
    threading.Thread(target=serve, args=(s, n), daemon=True).start()
PY
wait_until 50 "ss -Hltn 'sport = :$UP' | grep -q ." || fail "the back end did not start: $(cat "$T/upstream.out")"

NODE_SECTIONS="*REVERSE_PROXY
up          PathPrefix = \"/p\",
            ServerPathPrefix = \"/svc\",
            ServerAddress = \"127.0.0.1:$UP\",
            MinPersistentServerConnections = 1,
            MaxPersistentServerConnections = 1,
            PersistentServerCheckUrl = \"chk\",
            PersistentServerCheckTime = 1,
            PersistentServerTimeout = 300"
node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
URL=http://127.0.0.1:$PORT/p

pings() { grep -c "^$1 HEAD /chk HTTP/1.1 127.0.0.1:$UP\$" "$ULOG"; }
closed() { grep -q "^$1 closed\$" "$ULOG"; }
get() {
  local out
  out=$(curl -s -m 10 "$URL/$1")
  [ "$out" = ok ] || fail "GET /p/$1 gave '$out': $(tail -5 "$ULOG")"
}
conn_of() { grep " GET /svc/$1 " "$ULOG" | tail -1 | cut -d' ' -f1; }

# Answered pings keep the connection: several come (the wait grows by the check time after each
# answer) and the next request still uses it.
get a
wait_until 15 '[ "$(pings 1)" -ge 3 ]' || fail "pings on the pooled connection: $(cat "$ULOG")"
closed 1 && fail "an answered ping closed the connection: $(cat "$ULOG")"
get b
[ "$(conn_of b)" = 1 ] || fail "the pinged connection was not reused: $(cat "$ULOG")"

# A 404 to the ping: the connection goes.
echo 404 > "$T/mode"
wait_until 15 'closed 1' || fail "a 404 ping did not close the connection: $(cat "$ULOG")"
wait_until 10 'kiv_lines | grep -q "KIV-00439.*status=404"' || fail "no KIV-00439: $(kiv_lines | tail -5)"

# Back in service: a new connection serves.
echo 200 > "$T/mode"
get c
[ "$(conn_of c)" = 2 ] || fail "the request after the 404 did not open a new connection: $(cat "$ULOG")"

# A back end that takes the ping and never answers: the overdue ping closes the connection.
echo stall > "$T/mode"
wait_until 15 '[ "$(pings 2)" -ge 1 ]' || fail "no ping on the new connection: $(cat "$ULOG")"
wait_until 15 'closed 2' || fail "an unanswered ping did not close the connection: $(cat "$ULOG")"
wait_until 10 'kiv_lines | grep -q "KIV-00436.*remote_addr=127.0.0.1:$UP"' ||
  fail "no KIV-00436: $(kiv_lines | tail -5)"

# Answering again: a new connection serves, is pinged and stays.
echo 200 > "$T/mode"
get d
[ "$(conn_of d)" = 3 ] || fail "the request after the silent ping did not open a new connection: $(cat "$ULOG")"
wait_until 15 '[ "$(pings 3)" -ge 2 ]' || fail "pings after the return: $(cat "$ULOG")"
closed 3 && fail "the connection after the return was closed: $(cat "$ULOG")"
get e
[ "$(conn_of e)" = 3 ] || fail "the connection after the return was not reused: $(cat "$ULOG")"

node_halt
