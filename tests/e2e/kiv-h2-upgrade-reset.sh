#!/usr/bin/env bash
# HTTP/1.1 requests asking for the h2c upgrade whose clients reset the connection before the 101
# is written (SO_LINGER 0 after 0-3 ms, four clients at once): the handlers live on with the same
# pids, no sanitizer report appears, and an upgrade afterwards still gets its 101 and its page.
TEST_NAME="h2c upgrade reset by the client before the 101"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
PY=/usr/bin/python3
command -v curl > /dev/null || skip "curl is not installed"

mkdir -p "$T/docs"
echo "upgrade page" > "$T/docs/index.html"
NODE_EXTRA='Http2Flag = Y,'
node_config 2
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 2 ]' || fail "handlers not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
before=$(kiv_pids | sort | tr '\n' ' ')

cat > "$T/resets.py" <<'PY'
import random, socket, struct, sys, threading

port, total = int(sys.argv[1]), int(sys.argv[2])
REQ = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, HTTP2-Settings\r\n"
       b"Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n")
done, errors = [0], []
lock = threading.Lock()

def run(n):
    rnd = random.Random(n)
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.sendall(REQ)
            threading.Event().wait(rnd.uniform(0, 0.003))
            s.close()
        except OSError as e:
            with lock:
                errors.append(str(e))
            continue
        with lock:
            done[0] += 1

threads = [threading.Thread(target=run, args=(total // 4,)) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(done[0], len(errors))
PY
out=$(timeout 120 $PY "$T/resets.py" "$PORT" 2000 2>&1) || fail "reset clients: $out"
read -r sent errs <<< "$out"
sleep 1
after=$(kiv_pids | sort | tr '\n' ' ')
san=$(grep -h -A8 "ERROR: AddressSanitizer\|runtime error" "$T"/log/* "$T"/*.out 2> /dev/null | head -40)
[ -z "$san" ] || fail "sanitizer report after the reset upgrades: $san"
[ "$after" = "$before" ] || fail "handler pids changed after the reset upgrades: '$before' -> '$after'"
# A connection refused now and then is the listener's backlog, not the fault under test; nearly
# all of them must have reached a handler.
[ "${sent:-0}" -ge 1900 ] || fail "only $sent of 2000 upgrade requests were sent ($errs errors)"
got=$(curl -s -m 10 --http2 -o "$T/page" -w '%{http_code} %{http_version}' "http://127.0.0.1:$PORT/" 2>&1)
[ "$got" = "200 2" ] && [ "$(cat "$T/page")" = "upgrade page" ] ||
  fail "an h2c upgrade after the resets: '$got' $(head -c 200 "$T/page")"
node_halt
if grep -l "ERROR: AddressSanitizer\|runtime error" "$T"/log/* "$T"/*.out 2> /dev/null; then
  fail "sanitizer report: $(grep -h -A8 "ERROR: AddressSanitizer\|runtime error" "$T"/log/* "$T"/*.out 2> /dev/null | head -40)"
fi
echo "PASS: $TEST_NAME"
