#!/usr/bin/env bash
# Large static bodies over HTTP/2, in clear text and over TLS (python3-h2 and curl): bodies around
# the writer's chunk size arrive whole; a stream window smaller than one frame gives exactly that
# many bytes, a WINDOW_UPDATE in the middle of the file exactly what the windows then allow, and
# the rest follows once they open; a reset in the middle of a body leaves the connection to the
# next stream; a client that reads slowly (the socket full in the middle of a chunk) still gets
# every byte in order; a file cut short while its body waits for the window never completes its
# stream with wrong bytes, and ends that stream alone.
TEST_NAME="HTTP/2 file bodies and flow control"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
PY=/usr/bin/python3
$PY -c 'import h2, hpack' 2> /dev/null || skip "python3-h2 is not installed"
for tool in curl openssl; do command -v $tool > /dev/null || skip "$tool is not installed"; done

mkdir -p "$T/docs"
# Small bodies, one frame either side of 64 KB, and a few bytes past one and four of the writer's
# 256 KB chunks.
for n in 612 4096 65535 65536 262149 1048581; do head -c $n /dev/urandom > "$T/docs/f$n.bin"; done
source "$OV_SOURCE_DIR/tests/e2e/lib/h2_node.bash"
h2_node_up

# curl over both ways, each file twice (the second time from the handler's open-file cache).
C=(curl -s --max-time 20 --cacert "$P/node.pem")
for f in f612.bin f4096.bin f65535.bin f65536.bin f262149.bin f1048581.bin; do
  for way in "--http2-prior-knowledge http://127.0.0.1:$PORT" "--http2 https://127.0.0.1:$TLSPORT"; do
    for _ in 1 2; do
      # shellcheck disable=SC2086 # the option and the base URL are two words
      "${C[@]}" ${way% *} "${way#* }/$f" -o "$T/got" || fail "curl ${way% *} $f failed"
      cmp -s "$T/got" "$T/docs/$f" || fail "curl ${way% *} $f: the body differs ($(stat -c %s "$T/got") bytes)"
    done
  done
done

cat > "$T/client.py" <<'PY'
import hashlib, os, shutil, sys, time
sys.dont_write_bytecode = True  # nothing written into the source tree
port, tlsport, docs, lib = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
sys.path.insert(0, lib)
import h2.events, h2.exceptions
import h2_client
from h2_client import GET, body, ended, pump

failed = []
def fail(msg):
    failed.append(msg)

def connect(tls, window=None, rcvbuf=None):
    s, c = h2_client.connect(tlsport if tls else port, window=window, tls=tls, rcvbuf=rcvbuf)
    pump(s, c, lambda ev: any(isinstance(e, h2.events.SettingsAcknowledged) for e in ev), 3)
    return s, c

def get(s, c, sid, path):
    c.send_headers(sid, GET(path), end_stream=True)
    s.sendall(c.data_to_send())

def grant(s, c, n, sid=None):
    """Opens the connection window, and the stream's when sid is given, by n bytes."""
    c.increment_flow_control_window(n)
    if sid is not None:
        c.increment_flow_control_window(n, stream_id=sid)
    s.sendall(c.data_to_send())

def quiet(s, c, seconds=0.6):
    """The events of a short wait in which nothing more may come."""
    return pump(s, c, lambda ev: False, seconds)

def stalled(tls, window, path, way):
    """A connection whose stream windows are window bytes, with stream 1 asking for path: exactly
    window bytes come, then the body waits."""
    s, c = connect(tls, window=window)
    get(s, c, 1, path)
    ev = quiet(s, c)
    if len(body(ev, 1)) != window: fail("%s window %d: %d bytes" % (way, window, len(body(ev, 1))))
    return s, c, ev

def same(name, got, path):
    want = open(path, "rb").read()
    if got != want:
        fail("%s: %d bytes, sha256 %s, want %d bytes, sha256 %s" % (name, len(got), hashlib.sha256(got).hexdigest()[:16],
                                                                    len(want), hashlib.sha256(want).hexdigest()[:16]))

BIG = 1 << 30
for tls in (False, True):
    way = "h2" if tls else "h2c"
    try:
        # 1. Every size with open windows, each twice on one connection.
        s, c = connect(tls, window=BIG)
        grant(s, c, BIG)
        sid = 1
        for n in (612, 4096, 65535, 65536, 262149, 1048581):
            for _ in range(2):
                get(s, c, sid, "/f%d.bin" % n)
                ev = pump(s, c, ended(sid), 10, ack=True)
                same("%s f%d.bin" % (way, n), body(ev, sid), "%s/f%d.bin" % (docs, n))
                sid += 2
        s.close()

        # 2. A stream window smaller than one frame, then a WINDOW_UPDATE in the middle of the file:
        #    exactly what the windows allow each time (the connection's own window is 65,535).
        s, c, ev = stalled(tls, 1000, "/f1048581.bin", way)
        c.increment_flow_control_window(200000, stream_id=1)
        s.sendall(c.data_to_send())
        ev += quiet(s, c)
        if len(body(ev, 1)) != 65535: fail("%s stream window opened mid-file: %d bytes, not the connection's 65535" % (way, len(body(ev, 1))))
        grant(s, c, 2 * 1048581, 1)
        ev += pump(s, c, ended(1), 10, ack=True)
        same("%s after the windows opened" % way, body(ev, 1), docs + "/f1048581.bin")
        s.close()

        # 3. A reset in the middle of a body: the next stream is served whole.
        s, c, ev = stalled(tls, 20000, "/f1048581.bin", way)
        c.reset_stream(1, error_code=8)
        get(s, c, 3, "/f262149.bin")
        ev = pump(s, c, ended(3), 10, ack=True)
        same("%s the stream after a reset one" % way, body(ev, 3), docs + "/f262149.bin")
        if any(isinstance(e, h2.events.ConnectionTerminated) for e in ev): fail("%s reset mid-body ended the connection" % way)
        s.close()

        # 4. A client that reads slowly: more than the socket buffers hold is asked for, so the
        #    socket fills in the middle of a chunk.
        s, c = connect(tls, window=BIG, rcvbuf=4096)
        grant(s, c, BIG)
        asked = {1: "f1048581.bin", 3: "f1048581.bin", 5: "f262149.bin", 7: "f1048581.bin", 9: "f1048581.bin",
                 11: "f262149.bin"}
        for sid, f in asked.items():
            get(s, c, sid, "/" + f)
        time.sleep(0.5)
        ev = pump(s, c, lambda ev: all(ended(sid)(ev) for sid in asked), 30, ack=True)
        for sid, f in asked.items():
            same("%s slow reader, stream %d" % (way, sid), body(ev, sid), docs + "/" + f)
        s.close()

        # 5. The file is cut short while its body waits for the window: the stream never ends with
        #    the length promised, what came is the file's beginning, and the stream alone is reset
        #    (INTERNAL_ERROR): the connection serves its next stream whole.
        cut = "%s/cut-%s.bin" % (docs, way)
        shutil.copyfile(docs + "/f1048581.bin", cut)
        s, c, ev = stalled(tls, 1000, "/" + os.path.basename(cut), way)
        os.truncate(cut, 100)
        grant(s, c, 2 * 1048581, 1)
        reset = lambda ev: [e for e in ev if isinstance(e, h2.events.StreamReset) and e.stream_id == 1]
        gone = lambda ev: "closed" in ev or any(isinstance(e, h2.events.ConnectionTerminated) for e in ev)
        ev += pump(s, c, lambda ev: ended(1)(ev) or reset(ev) or gone(ev), 10, ack=True)
        got = body(ev, 1)
        if ended(1)(ev): fail("%s a file cut short: its stream ended after %d bytes" % (way, len(got)))
        if got != open(docs + "/f1048581.bin", "rb").read()[:len(got)]: fail("%s a file cut short: wrong bytes" % way)
        if gone(ev): fail("%s a file cut short ended the connection, not its stream" % way)
        elif not reset(ev): fail("%s a file cut short: stream 1 was not reset" % way)
        else:
            if reset(ev)[0].error_code != 2: fail("%s a file cut short: reset with code %d, not INTERNAL_ERROR" % (way, reset(ev)[0].error_code))
            get(s, c, 3, "/f262149.bin")
            ev = pump(s, c, lambda ev: ended(3)(ev) or gone(ev), 10, ack=True)
            same("%s the stream after a file cut short" % way, body(ev, 3), docs + "/f262149.bin")
        s.close()
    except (h2.exceptions.ProtocolError, OSError) as e:
        fail("%s: %r" % (way, e))

print("\n".join(failed) if failed else "ok")
sys.exit(1 if failed else 0)
PY
timeout 120 $PY "$T/client.py" "$PORT" "$TLSPORT" "$T/docs" "$OV_SOURCE_DIR/tests/e2e/lib" > "$T/client.out" 2>&1 ||
  fail "$(tail -20 "$T/client.out")"
kill -0 "$(kiv_pids | head -1)" || fail "the handler died"
node_halt
echo "PASS: $TEST_NAME"
