#!/usr/bin/env bash
# HTTP/2 under load and abuse, h2c and h2 over TLS, on a node whose handler runs with LeakSanitizer:
# a client that opens 100 streams for a 1 MiB file and acks every DATA frame (a WINDOW_UPDATE on
# the stream and on the connection) gets all 100 to the end; each flood or malformed frame of the
# table ends its connection with the GOAWAY code its kind names (excess: ENHANCE_YOUR_CALM); a head
# over the limits (a 200 KB field spanning frames, a block that decodes to 16 MB) is refused on its
# stream with 431; a connection whose 100 streams wait on a closed window is ended with GOAWAY once
# the smaller of TimeOut and KeepAliveTimeout (3 s here) has passed; a fresh connection is served
# after every case. At the end
# the node is halted and the handler, ending normally, reports no leak.
TEST_NAME="HTTP/2 under load and abuse"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"
source "$OV_SOURCE_DIR/tests/e2e/lib/h2_node.bash"
PY=/usr/bin/python3
$PY -c 'import hpack' 2> /dev/null || skip "python3-hpack is not installed"
# Leaks are reported at each program's exit, in a file per process (the handler's is looked at below);
# freed blocks go back at once, or the allocator's quarantine would hide what a closed connection
# kept.
export ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=0:log_path=$T/asan
H2_NODE_EXTRA='KeepAliveTimeout = 3,'
mkdir -p "$T/docs"
# Room for the streams served side by side (each takes a client record of its own).
NODE_MAXUSER=400
head -c 1048576 /dev/urandom > "$T/docs/1m.bin"
echo '<html>index</html>' > "$T/docs/index.html"
h2_node_up
KIVPID=$(kiv_pids)
[ -n "$KIVPID" ] || fail "no handler"

cat > "$T/abuse.py" <<'PY'
import socket, ssl, struct, sys, time
sys.dont_write_bytecode = True
import hpack

PORT, TLSPORT, CA = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
PREFACE = b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'
DATA, HEADERS, PRIORITY, RST, SETTINGS, PUSH, PING, GOAWAY, WU, CONT = range(10)
NAMES = {0: 'NO_ERROR', 1: 'PROTOCOL_ERROR', 3: 'FLOW_CONTROL_ERROR', 6: 'FRAME_SIZE_ERROR', 9: 'COMPRESSION_ERROR',
         11: 'ENHANCE_YOUR_CALM', None: 'none'}
failed = []


def fail(what):
    print('FAIL %s' % what, flush=True)
    failed.append(what)


def frame(t, fl, sid, p=b''):
    return struct.pack('>I', len(p))[1:] + bytes([t, fl]) + struct.pack('>I', sid) + p


def conn(win=65535, tls=False, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(5)
    s.connect(('127.0.0.1', TLSPORT if tls else PORT))
    if tls:
        ctx = ssl.create_default_context(cafile=CA)
        ctx.set_alpn_protocols(['h2'])
        s = ctx.wrap_socket(s, server_hostname='127.0.0.1')
        if s.selected_alpn_protocol() != 'h2':
            raise RuntimeError('ALPN did not choose h2')
    s.sendall(PREFACE + frame(SETTINGS, 0, 0, struct.pack('>HIHI', 4, win, 2, 0)))
    return s


def req(enc, path, extra=(), scheme='http'):
    return enc.encode([(':method', 'GET'), (':scheme', scheme), (':authority', '127.0.0.1'), (':path', path)] + list(extra))


class Reader:
    def __init__(self, s):
        self.s, self.buf, self.closed = s, b'', False

    def frames(self, secs, stop=None):
        out, end = [], time.time() + secs
        self.s.settimeout(0.2)
        while time.time() < end and not self.closed:
            try:
                d = self.s.recv(1 << 20)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except OSError:
                d = b''
            if not d:
                self.closed = True
                break
            self.buf += d
            while len(self.buf) >= 9:
                ln = int.from_bytes(self.buf[:3], 'big')
                if len(self.buf) < 9 + ln:
                    break
                f = (self.buf[3], self.buf[4], struct.unpack('>I', self.buf[5:9])[0] & 0x7fffffff, self.buf[9:9 + ln])
                self.buf = self.buf[9 + ln:]
                out.append(f)
                if f[0] == SETTINGS and not f[1] & 1:
                    try:
                        self.s.sendall(frame(SETTINGS, 1, 0))
                    except OSError:
                        pass
                if stop and stop(f):
                    return out
        return out


def goaway_code(frames):
    for f in frames:
        if f[0] == GOAWAY and len(f[3]) >= 8:
            return struct.unpack('>I', f[3][4:8])[0]
    return None


def statuses(frames):
    dec, out = hpack.Decoder(), {}
    for f in frames:
        if f[0] == HEADERS:
            out[f[2]] = dict(dec.decode(f[3])).get(':status')
    return out


def control(what):
    s = conn(); enc = hpack.Encoder(); r = Reader(s)
    s.sendall(frame(HEADERS, 5, 1, req(enc, '/index.html')))
    fr = r.frames(10, stop=lambda f: f[0] == DATA and f[1] & 1)
    s.close()
    if not any(f[0] == DATA and f[1] & 1 for f in fr):
        fail('%s: a fresh connection afterwards was not served index.html' % what)


def ack_every_frame(tls):
    what = 'ack-every-frame over %s' % ('TLS' if tls else 'h2c')
    s = conn(tls=tls); enc = hpack.Encoder(); r = Reader(s)
    s.sendall(frame(WU, 0, 0, struct.pack('>I', 100 << 20)))
    scheme = 'https' if tls else 'http'
    s.sendall(b''.join(frame(HEADERS, 5, 2 * i + 1, req(enc, '/1m.bin', scheme=scheme)) for i in range(100)))
    done, got, ga, end = set(), {}, None, time.time() + 120
    heads = []
    while time.time() < end and len(done) < 100 and not r.closed and ga is None:
        for f in r.frames(0.5):
            if f[0] == HEADERS:
                heads.append(f)
            if f[0] == DATA and f[3]:
                got[f[2]] = got.get(f[2], 0) + len(f[3])
                n = struct.pack('>I', len(f[3]))
                try:
                    s.sendall(frame(WU, 0, f[2], n) + frame(WU, 0, 0, n))
                except OSError:
                    ga = 'connection reset'
            if f[0] == DATA and f[1] & 1:
                done.add(f[2])
            if f[0] in (GOAWAY, RST):
                ga = '%s %s' % ('GOAWAY' if f[0] == GOAWAY else 'RST_STREAM', NAMES.get(goaway_code([f]) if f[0] == GOAWAY else None))
    # The acks of the last frames, sent after every reply ended, are no flood either.
    try:
        s.sendall(frame(PING, 0, 0, b'12345678'))
        tail = r.frames(3, stop=lambda f: f[0] == PING)
    except OSError:
        tail = []
        ga = ga or 'the connection closed after the replies'
    if goaway_code(tail) is not None:
        ga = 'GOAWAY %s after the replies' % NAMES.get(goaway_code(tail))
    elif ga is None and not any(f[0] == PING for f in tail):
        ga = 'no PING answer after the replies'
    s.close()
    short = [k for k in done if got.get(k) != 1 << 20]
    if len(done) != 100 or ga is not None or short:
        fail('%s: %d of 100 streams ended, %d short (stream %s: %s bytes, status %s), interrupted by %s' %
             (what, len(done), len(short), short[:1], [got.get(k) for k in short[:1]], statuses(heads).get(1), ga))
    else:
        print('ok %s: 100 of 100 streams whole' % what, flush=True)
    control(what)


def flood(payload, count, lead=b''):
    # Three times the frames that end the connection, written without reading what comes back: a
    # close with far more unread would reset the connection, and the GOAWAY with it.
    s = conn(rcvbuf=4096); r = Reader(s)
    try:
        s.sendall(lead + payload * count)
    except OSError:
        pass
    fr = r.frames(5, stop=lambda f: f[0] == GOAWAY); s.close()
    return goaway_code(fr)


def rapid_reset():
    s = conn(); enc = hpack.Encoder(); r = Reader(s)
    try:
        for i in range(20000):
            sid = 2 * i + 1
            s.sendall(frame(HEADERS, 5, sid, req(enc, '/1m.bin')) + frame(RST, 0, sid, struct.pack('>I', 8)))
    except OSError:
        pass
    fr = r.frames(5, stop=lambda f: f[0] == GOAWAY); s.close()
    return goaway_code(fr)


def continuation():
    s = conn(); enc = hpack.Encoder(); r = Reader(s)
    try:
        s.sendall(frame(HEADERS, 0, 1, req(enc, '/index.html')))
        junk = enc.encode([('x-junk', 'a' * 16000)])[:16384]
        for _ in range(10000):
            s.sendall(frame(CONT, 0, 1, junk))
    except OSError:
        pass
    fr = r.frames(5, stop=lambda f: f[0] == GOAWAY); s.close()
    return goaway_code(fr)


def one_frame(payload):
    s = conn(); r = Reader(s)
    r.frames(0.5)
    s.sendall(payload)
    fr = r.frames(5, stop=lambda f: f[0] == GOAWAY); s.close()
    return goaway_code(fr)


# Each flood, and each malformed frame, ends its connection with the code its kind names.
TABLE = [
    ('SETTINGS not acknowledged, in a flood', lambda: flood(frame(SETTINGS, 0, 0, struct.pack('>HI', 4, 65535)), 30), 11),
    ('PING not read, in a flood', lambda: flood(frame(PING, 0, 0, b'12345678'), 300), 11),
    ('PRIORITY flood', lambda: flood(frame(PRIORITY, 0, 3, struct.pack('>IB', 0, 16)), 30), 11),
    ('empty DATA frames on an open stream',
     lambda: flood(frame(DATA, 0, 1), 300, frame(HEADERS, 4, 1, req(hpack.Encoder(), '/index.html'))), 11),
    ('HEADERS and RST_STREAM pairs (rapid reset)', rapid_reset, 11),
    ('CONTINUATION frames without end', continuation, 11),
    ('PING of 7 bytes', lambda: one_frame(frame(PING, 0, 0, b'1234567')), 6),
    ('SETTINGS_INITIAL_WINDOW_SIZE beyond 2^31-1', lambda: one_frame(frame(SETTINGS, 0, 0, struct.pack('>HI', 4, 1 << 31))), 3),
    ('WINDOW_UPDATE of 0 on the connection', lambda: one_frame(frame(WU, 0, 0, struct.pack('>I', 0))), 1),
    ('PUSH_PROMISE from the client', lambda: one_frame(frame(PUSH, 4, 1, struct.pack('>I', 2))), 1),
]
for what, run, want in TABLE:
    got = run()
    if got != want:
        fail('%s: GOAWAY %s, not %s' % (what, NAMES.get(got, got), NAMES[want]))
    else:
        print('ok %s: GOAWAY %s' % (what, NAMES[want]), flush=True)
    control(what)


def refused_head(what, block_frames):
    s = conn(); r = Reader(s)
    try:
        s.sendall(block_frames)
    except OSError:
        pass
    fr = r.frames(5, stop=lambda f: f[0] in (RST, GOAWAY) or (f[0] == HEADERS and f[2] == 1)); s.close()
    st = statuses(fr).get(1)
    code = goaway_code(fr)
    if st != '431' or code is not None:
        fail('%s: status %s, GOAWAY %s (a 431 on the stream was expected)' % (what, st, NAMES.get(code, code)))
    else:
        print('ok %s: 431 on its stream, the connection kept' % what, flush=True)
    control(what)


enc = hpack.Encoder()
blk = req(enc, '/index.html', [('x-big', 'y' * 200000)])
parts = [blk[i:i + 16000] for i in range(0, len(blk), 16000)]
big = frame(HEADERS, 1, 1, parts[0]) + b''.join(frame(CONT, 4 if j == len(parts) - 2 else 0, 1, p) for j, p in enumerate(parts[1:]))
refused_head('a 200 KB field in a block spanning frames', big)
bomb = b'\x40\x07x-bomb1\x7f' + bytes([(4000 - 127) & 0x7f | 0x80, (4000 - 127) >> 7]) + b'b' * 4000
refused_head('a block decoding to 16 MB', frame(HEADERS, 5, 1, req(hpack.Encoder(), '/index.html') + bomb + b'\xbe' * 4000))

# 1,000 streams at once on a zero window: the stream limit answers 100, the rest are refused.
s = conn(win=0); enc = hpack.Encoder(); r = Reader(s)
s.sendall(b''.join(frame(HEADERS, 5, 2 * i + 1, req(enc, '/1m.bin')) for i in range(1000)))
fr = r.frames(4); s.close()
hd = len({f[2] for f in fr if f[0] == HEADERS}); rst = len({f[2] for f in fr if f[0] == RST})
if hd != 100 or hd + rst != 1000:
    fail('1,000 streams at once: %d answered, %d reset' % (hd, rst))
else:
    print('ok 1,000 streams at once: 100 answered, 900 reset', flush=True)
control('stream limit')

for tls in (False, True):
    ack_every_frame(tls)

# 100 streams on a closed window: the connection is ended once KeepAliveTimeout (3 s) passed.
s = conn(win=0); enc = hpack.Encoder(); r = Reader(s); t0 = time.time()
s.sendall(b''.join(frame(HEADERS, 5, 2 * i + 1, req(enc, '/1m.bin')) for i in range(100)))
fr = r.frames(30, stop=lambda f: f[0] == GOAWAY)
el = time.time() - t0; code = goaway_code(fr); s.close()
heads = len({f[2] for f in fr if f[0] == HEADERS})
if code != 11 or el < 2.5 or heads != 100:
    fail('100 streams stalled on a closed window: %d heads, GOAWAY %s after %.1f s' % (heads, NAMES.get(code, code), el))
else:
    print('ok 100 streams stalled on a closed window: GOAWAY ENHANCE_YOUR_CALM after %.1f s' % el, flush=True)
control('stalled streams')
sys.exit(1 if failed else 0)
PY
$PY "$T/abuse.py" "$PORT" "$TLSPORT" "$P/node.pem" > "$T/abuse.out" 2>&1
rc=$?
cat "$T/abuse.out"
[ $rc = 0 ] || fail "$(grep -c '^FAIL' "$T/abuse.out") case(s) failed: $(grep '^FAIL' "$T/abuse.out" | head -5)"
grep -q "KIV-00647" "$T"/log/* || fail "the stalled connection's end was not logged (KIV-00647)"

# The handler ends normally at the halt, and LeakSanitizer, which runs at its exit, finds nothing
# that a closed connection kept.
node_halt
wait_until 20 '! kill -0 "$KIVPID" 2> /dev/null' || fail "the handler did not end at the halt"
for f in "$T"/asan.*; do
  [ -e "$f" ] || continue
  pid=${f##*.}
  [ "$pid" = "$KIVPID" ] || continue
  grep -q "LeakSanitizer" "$f" && fail "the handler leaked: $(grep -m5 -A12 'ERROR: LeakSanitizer' "$f")"
done
echo "ok: no leak reported by the handler"
