#!/usr/bin/env bash
# A reader that stops in the middle of a large static body leaves only a bounded number of bytes
# queued unsent in the handler's socket, whichever way the body goes out: by sendfile on a clear
# HTTP/1.1 connection (SendfileThreshold set), through TLS on HTTP/1.1, and framed by HTTP/2 over
# TLS and in clear text. Once the reader goes on it gets the whole body, and the next reply on the
# same connection comes whole too.
TEST_NAME="a large static body keeps its unsent bytes bounded over sendfile, TLS and HTTP/2"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
PY=/usr/bin/python3
$PY -c 'import h2, hpack' 2> /dev/null || skip "python3-h2 is not installed"
for tool in curl openssl ss sha256sum; do command -v $tool > /dev/null || skip "$tool is not installed"; done

mkdir -p "$T/docs"
head -c 16777216 /dev/urandom > "$T/docs/big.bin"
KIV_THREAD_EXTRA=", SendfileThreshold = 65536"
source "$OV_SOURCE_DIR/tests/e2e/lib/h2_node.bash"
h2_node_up
# Its pages in memory, so that the handler sends it from the event loop.
curl -s -o /dev/null "http://127.0.0.1:$PORT/big.bin" || fail "warming GET failed"

cat > "$T/client.py" <<'PY'
import hashlib, re, subprocess, sys, time
sys.dont_write_bytecode = True  # nothing written into the source tree
port, tlsport, path, lib = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
sys.path.insert(0, lib)
import h2.config, h2.connection, h2.events, h2.settings
from h2_client import GET, pump
from http_reply import read_reply
from loopback import connect

want = hashlib.sha256(open(path, "rb").read()).hexdigest()
size = len(open(path, "rb").read())
# The bound, and the one write or TLS record that may cross it.
MOST = 131072 + 2 * 65536
failed = []

def most_unsent(server_port, local):
    """The most bytes the handler's socket held queued unsent over a second (-1: socket not seen)."""
    most = -1
    for _ in range(10):
        time.sleep(0.1)
        out = subprocess.run(["ss", "-Htni", "state", "established", f"( sport = :{server_port} and dport = :{local} )"],
                             capture_output=True, text=True).stdout
        if not out.strip():
            continue
        m = re.search(r"\bnotsent:(\d+)", out)
        most = max(most, int(m.group(1)) if m else 0)
    return most

def http1(name, server_port, tls):
    s, local = connect(server_port, tls, "http/1.1", rcvbuf=65536)
    for turn in (1, 2):
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        most = []
        length, got, digest = read_reply(s, on_head=(lambda: most.append(most_unsent(server_port, local))) if turn == 1 else None)
        if got != length or length != size or digest != want:
            failed.append(f"{name} reply {turn}: {got} of {length} bytes, digest {'same' if digest == want else 'differs'}")
            return
        if turn == 1:
            print(f"{name}: most bytes queued unsent while the reader stopped: {most[0]}")
            if most[0] < 0 or most[0] > MOST:
                failed.append(f"{name}: {most[0]} bytes queued unsent (at most {MOST})")
    s.close()

def http2(name, server_port, tls):
    s, local = connect(server_port, tls, "h2", rcvbuf=65536)
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    c.initiate_connection()
    # Windows wide open: only the socket can hold the body back.
    c.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: (1 << 31) - 1})
    c.increment_flow_control_window((1 << 31) - 1 - 65535)
    s.sendall(c.data_to_send())
    pump(s, c, lambda ev: any(isinstance(e, h2.events.SettingsAcknowledged) for e in ev), 3)
    for sid in (1, 3):
        head = list(GET("/big.bin"))
        if tls:
            head[1] = (":scheme", "https")
        c.send_headers(sid, head, end_stream=True)
        s.sendall(c.data_to_send())
        h, got, done = hashlib.sha256(), 0, False
        def take(ev):
            nonlocal got, done
            for e in ev:
                if isinstance(e, h2.events.DataReceived) and e.stream_id == sid:
                    h.update(e.data)
                    got += len(e.data)
                    c.acknowledge_received_data(e.flow_controlled_length, sid)
                if isinstance(e, h2.events.StreamEnded) and e.stream_id == sid:
                    done = True
                if isinstance(e, h2.events.StreamReset) or e == "closed":
                    done = True
        take(pump(s, c, lambda ev: any(isinstance(e, h2.events.ResponseReceived) for e in ev), 5))
        if sid == 1:
            most = most_unsent(server_port, local)
            print(f"{name}: most bytes queued unsent while the reader stopped: {most}")
            if most < 0 or most > MOST:
                failed.append(f"{name}: {most} bytes queued unsent (at most {MOST})")
        deadline = time.time() + 60
        while not done and time.time() < deadline:
            take(pump(s, c, lambda ev: ev != [], 5))
            out = c.data_to_send()
            if out:
                s.sendall(out)
        if got != size or h.hexdigest() != want:
            failed.append(f"{name} stream {sid}: {got} of {size} bytes, digest {'same' if h.hexdigest() == want else 'differs'}")
            return
    s.close()

http1("HTTP/1.1 by sendfile", port, False)
http1("HTTP/1.1 over TLS", tlsport, True)
http2("h2 over TLS", tlsport, True)
http2("h2c", port, False)
for f in failed:
    print("FAIL:", f)
sys.exit(1 if failed else 0)
PY
timeout 240 $PY "$T/client.py" "$PORT" "$TLSPORT" "$T/docs/big.bin" "$OV_SOURCE_DIR/tests/e2e/lib" > "$T/client.out" 2>&1 ||
  fail "stopped readers: $(tr '\n' ';' < "$T/client.out")"
cat "$T/client.out"

# The handler still serves whole bodies after it all.
curl -s -o "$T/after" "http://127.0.0.1:$PORT/big.bin" || fail "GET after the stopped readers failed"
cmp -s "$T/after" "$T/docs/big.bin" || fail "the body after the stopped readers differs"
node_halt
