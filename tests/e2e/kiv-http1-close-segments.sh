#!/usr/bin/env bash
# A reply that ends its connection (here one the response cache answers whole) leaves with the
# connection's end: the handler's last data segment carries the FIN, so a client is woken once
# for the reply and its end, not a second time for a FIN of its own. The packets are watched on the loopback device. The same run checks that
# holding the last segment never costs a reply: a keep-alive reply arrives while its connection
# stays open, and a request that closes its connection while a next one was already sent, or
# after a body, still gets its whole reply.
TEST_NAME="a closing reply carries the connection's FIN in its last data segment"
source "$OV_SOURCE_DIR/tests/e2e/lib/node.bash"

# The packet socket needs the capability to watch the device; without it nothing can be checked.
python3 - << 'PY' || { echo "SKIP: $TEST_NAME: no packet socket on the loopback device here"; exit 77; }
import socket
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind(("lo", 0))
PY

node_config 1
node_boot
wait_until 20 '[ "$(kiv_pids | wc -l)" = 1 ]' || fail "handler not registered"
wait_until 20 'ss -Hltn "sport = :$PORT" | grep -q .' || fail "client port $PORT not open"
head -c 612 /dev/urandom > "$T/docs/small"
head -c 4096 /dev/urandom > "$T/docs/page"
head -c 1048576 /dev/urandom > "$T/docs/large"
# Dated a minute back, the files are settled: the response cache answers them whole, in one write.
touch -d '-1 minute' "$T/docs/small" "$T/docs/page" "$T/docs/large"

out=$(python3 - "$PORT" "$T/docs" << 'PY'
import ctypes, os, socket, struct, sys, threading, time

port, docs = int(sys.argv[1]), sys.argv[2]
files = {n: open(os.path.join(docs, n), "rb").read() for n in ("small", "page", "large")}
FIN, RST = 0x01, 0x04


class Watch:
    """The TCP segments the handler sends from its port, per client port: (flags, payload length)."""

    def __init__(self):
        # Other programs share the device: the kernel keeps only IPv4 TCP segments from the
        # handler's port (a classic socket filter), attached before the socket sees any traffic.
        self.s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
        prog = [(0x28, 0, 0, 12), (0x15, 0, 8, 0x0800), (0x30, 0, 0, 23), (0x15, 0, 6, 6), (0x28, 0, 0, 20),
                (0x45, 4, 0, 0x1FFF), (0xB1, 0, 0, 14), (0x48, 0, 0, 14), (0x15, 0, 1, port),
                (0x06, 0, 0, 262144), (0x06, 0, 0, 0)]
        self.code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *i) for i in prog))
        self.s.setsockopt(socket.SOL_SOCKET, 26, struct.pack("HxxxxxxQ", len(prog), ctypes.addressof(self.code)))
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.s.bind(("lo", 3))
        self.s.settimeout(0.2)
        self.sent, self.stop = {}, False
        self.t = threading.Thread(target=self.run)
        self.t.start()

    def run(self):
        while not self.stop:
            try:
                frame, addr = self.s.recvfrom(262144)
            except socket.timeout:
                continue
            # Each loopback packet is seen leaving and arriving: only the arrival counts.
            if addr[2] == socket.PACKET_OUTGOING or len(frame) < 14 + 20:
                continue
            ip = frame[14:]
            if ip[0] >> 4 != 4 or ip[9] != 6:
                continue
            ihl, total = (ip[0] & 15) * 4, struct.unpack("!H", ip[2:4])[0]
            tcp = ip[ihl:]
            src, dst = struct.unpack("!HH", tcp[:4])
            if src != port:
                continue
            off = (tcp[12] >> 4) * 4
            self.sent.setdefault(dst, []).append((tcp[13], total - ihl - off))

    def end(self):
        time.sleep(0.3)  # the last segments of the connections
        self.stop = True
        self.t.join()


def exchange(data, want, keep_open=False):
    """Sends data, reads until want replies are whole (or the end); returns (client port, bytes,
    whether the connection was still open once the replies were in)."""
    s = socket.create_connection(("127.0.0.1", port))
    cport = s.getsockname()[1]
    s.sendall(data)
    s.settimeout(5)
    buf = b""
    try:
        while True:
            if replies(buf, want) is not None:
                break
            part = s.recv(1 << 20)
            if not part:
                break
            buf += part
    except socket.timeout:
        pass
    still_open = False
    if keep_open:
        # Open: nothing to read and no end of stream yet.
        s.setblocking(False)
        try:
            s.recv(1)
        except BlockingIOError:
            still_open = True
    s.close()
    return cport, buf, still_open


def replies(buf, want):
    """The bodies of the first want replies in buf, None while they are not all whole."""
    got = []
    while len(got) < want:
        if b"\r\n\r\n" not in buf:
            return None
        head, rest = buf.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        if len(rest) < length:
            return None
        got.append((head.split(b"\r\n")[0], rest[:length]))
        buf = rest[length:]
    return got


def req(path, extra=b"", proto=b"HTTP/1.1"):
    return b"GET /" + path.encode() + b" " + proto + b"\r\nHost: x\r\n" + extra + b"\r\n"


close = b"Connection: close\r\n"
# Each file once on a connection that stays, so that the response cache answers the cases below.
for n in files:
    exchange(req(n), 1)
w = Watch()
time.sleep(0.2)
# (what, bytes sent, files whose replies must come whole, FIN with the last data, stays open)
cases = [
    ("HTTP/1.1 close, small file", req("small", close), ["small"], True, False),
    ("HTTP/1.1 close, 4 KB file", req("page", close), ["page"], True, False),
    ("HTTP/1.0 without keep-alive", req("small", proto=b"HTTP/1.0"), ["small"], True, False),
    ("HTTP/1.1 close, 1 MB file", req("large", close), ["large"], False, False),
    ("pipelined, the second closes", req("small") + req("page", close), ["small", "page"], True, False),
    ("pipelined, the first closes", req("page", close) + req("small"), ["page"], False, False),
    ("a body, then close", b"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n" + close + b"\r\n"
     + b"b" * 5000, ["small"], False, False),
    ("keep-alive", req("small"), ["small"], False, True),
]
done = []
for what, data, want, fin_with_data, stays in cases:
    cport, buf, still_open = exchange(data, len(want), keep_open=stays)
    done.append((what, cport, buf, still_open, want, fin_with_data, stays))
w.end()
for what, cport, buf, still_open, want, fin_with_data, stays in done:
    got = replies(buf, len(want))
    if got is None or [b for _, b in got] != [files[n] for n in want] or any(b" 200 " not in h for h, _ in got):
        print(f"FAIL {what}: replies not whole ({len(buf)} bytes)")
        continue
    if stays and not still_open:
        print(f"FAIL {what}: the connection did not stay open")
    segs = w.sent.get(cport, [])
    if any(f & RST for f, _ in segs):
        print(f"FAIL {what}: the handler reset the connection: {segs}")
    if stays or not fin_with_data:
        continue
    fins = [(f, n) for f, n in segs if f & FIN]
    if len(fins) != 1 or fins[0][1] == 0:
        print(f"FAIL {what}: the FIN did not come with the last data: {segs}")
print("done")
PY
)
grep -q '^FAIL' <<< "$out" && fail "$(grep '^FAIL' <<< "$out" | head -7)"
[ "$(tail -1 <<< "$out")" = "done" ] || fail "the client did not finish: $out"
node_halt
