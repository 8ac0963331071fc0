"""Clients of a node during a graceful stop (loopback only), for halst-graceful-ends.sh.

  graceful_clients.py PORT BIG_PATH BIG_SIZE RATE H2_PATH H2_SIZE -- HALST_COMMAND...

Starts, on the node at 127.0.0.1:PORT:
  busy    one kept HTTP/1.1 connection sending GET /small.txt without pause, each reply read
          whole (status line, Content-Length, body) before the next request goes;
  slow    a GET of BIG_PATH read at RATE bytes a second through a small receive buffer;
  idle    a kept HTTP/1.1 connection that was answered once and then sends nothing (the stop
          begins once it has been quiet for 2.5 s);
  h2idle  an HTTP/2 connection (prior knowledge) answered once (stream 1), then silent;
  h2slow  an HTTP/2 connection whose stream 1 (H2_PATH) is read slowly by flow control;
then, once the busy client has had 50 replies and the slow ones are under way, runs HALST_COMMAND
and prints one "key=value" line per figure: when each connection ended (seconds after the stop
began), how many replies the busy client had whole, cut or missing, what the HTTP/2 clients heard.
"""
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, __import__("os").path.dirname(__file__))
import h2.events  # noqa: E402
import h2_client  # noqa: E402

PORT = int(sys.argv[1])
BIG, BIG_SIZE, RATE = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
H2_PATH, H2_SIZE = sys.argv[5], int(sys.argv[6])
HALST = sys.argv[sys.argv.index("--") + 1:]
out = {}
lock = threading.Lock()
stop_began = threading.Event()
T0 = [0.0]
busy_count = [0]


def put(key, value):
    with lock:
        out[key] = value


def since_stop():
    return round(time.monotonic() - T0[0], 3) if stop_began.is_set() else -1.0


def request(path, close=False):
    line = "Connection: close\r\n" if close else ""
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (path, line)).encode()


class Reply:
    """One HTTP/1.1 reply with a Content-Length, read from a socket whose bytes may hold more."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def read(self):
        """(head text, body bytes); EOFError when the connection ended first, with self.partial
        telling whether any byte of this reply had come."""
        self.partial = len(self.buf) > 0
        while b"\r\n\r\n" not in self.buf:
            self.fill()
            self.partial = True
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        text = head.decode("latin-1")
        length = 0
        for line in text.split("\r\n")[1:]:
            k, _, v = line.partition(":")
            if k.strip().lower() == "content-length":
                length = int(v.strip())
        self.buf = rest
        while len(self.buf) < length:
            self.fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return text, body


def busy():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=40)
    r = Reply(s)
    answered = cut = unanswered = 0
    last_head = ""
    try:
        while True:
            try:
                s.sendall(request("/small.txt"))
            except OSError:
                unanswered += 1
                break
            try:
                head, body = r.read()
            except (EOFError, ConnectionResetError):
                if r.partial:
                    cut += 1
                else:
                    unanswered += 1
                break
            if not head.startswith("HTTP/1.1 200") or body != b"small\n":
                cut += 1
                break
            answered += 1
            busy_count[0] = answered
            last_head = head
            if answered == 50:
                put("busy_ready", 1)
            if "connection: close" in head.lower():
                # The client does as it is told: no request after a reply that ends the connection.
                try:
                    if s.recv(1) == b"":
                        put("busy_closed_by_server", 1)
                except OSError:
                    put("busy_closed_by_server", 1)
                break
    finally:
        s.close()
    put("busy_end", since_stop())
    put("busy_answered", answered)
    put("busy_cut", cut)
    put("busy_unanswered", unanswered)
    put("busy_last_close", 1 if "connection: close" in last_head.lower() else 0)
    put("busy_answered_after_stop", answered - out.get("busy_at_stop", 0))


def slow():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(40)
    s.connect(("127.0.0.1", PORT))
    s.sendall(request(BIG))
    got, head, start = b"", None, time.monotonic()
    total = 0
    while True:
        try:
            data = s.recv(32768)
        except OSError:
            break
        if not data:
            break
        if head is None:
            got += data
            if b"\r\n\r\n" in got:
                h, _, rest = got.partition(b"\r\n\r\n")
                head, total = h.decode("latin-1"), len(rest)
                put("slow_head", head.split("\r\n")[0])
        else:
            total += len(data)
        if total >= BIG_SIZE // 10:
            put("slow_ready", 1)
        if total >= BIG_SIZE:
            break
        # Read at RATE: sleep until the bytes so far are due.
        due = start + total / RATE
        if due > time.monotonic():
            time.sleep(due - time.monotonic())
    put("slow_end", since_stop())
    put("slow_bytes", total)
    s.close()


def idle():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=40)
    s.sendall(request("/small.txt"))
    r = Reply(s)
    head, _ = r.read()
    put("idle_first", head.split("\r\n")[0])
    # Idle is quiet for a while: a connection active a moment ago may have a request on its way.
    time.sleep(2.5)
    put("idle_ready", 1)
    try:
        data = s.recv(1)
        put("idle_eof", 1 if data == b"" else 0)
    except OSError:
        put("idle_eof", 1)
    put("idle_end", since_stop())
    s.close()


def h2idle():
    s, c = h2_client.connect(PORT)
    c.send_headers(1, h2_client.GET("/small.txt"), end_stream=True)
    s.sendall(c.data_to_send())
    got = h2_client.pump(s, c, lambda ev: any(isinstance(e, h2.events.StreamEnded) for e in ev), limit=10)
    put("h2idle_answered", 1 if any(isinstance(e, h2.events.StreamEnded) for e in got) else 0)
    put("h2idle_ready", 1)
    got = h2_client.pump(s, c, lambda ev: "closed" in ev, limit=40)
    goaway = [e for e in got if isinstance(e, h2.events.ConnectionTerminated)]
    if goaway:
        put("h2idle_goaway_last", goaway[0].last_stream_id)
        put("h2idle_goaway_code", int(goaway[0].error_code))
    put("h2idle_closed", 1 if "closed" in got else 0)
    put("h2idle_end", since_stop())
    s.close()


def send_quietly(s, data):
    """The server may have closed once the stream ended: what we still send finds no one."""
    try:
        s.sendall(data)
    except OSError:
        pass


def h2slow():
    # Frames by hand once the request is sent: the client library ends its connection state at a
    # GOAWAY, while the protocol has the streams it names go on to their end.
    s, c = h2_client.connect(PORT)
    c.send_headers(1, h2_client.GET(H2_PATH), end_stream=True)
    s.sendall(c.data_to_send())
    total, ended, goaway_last, closed, buf = 0, False, None, False, b""
    start = time.monotonic()
    s.settimeout(40)
    while not closed:
        try:
            data = s.recv(65536)
        except OSError:
            break
        if not data:
            closed = True
            break
        buf += data
        while len(buf) >= 9:
            length = int.from_bytes(buf[0:3], "big")
            if len(buf) < 9 + length:
                break
            ftype, flags, sid = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
            payload, buf = buf[9:9 + length], buf[9 + length:]
            if ftype == 4 and not flags & 1:
                send_quietly(s, h2_client.frame(4, 1, 0, b""))
            elif ftype == 7:
                goaway_last = int.from_bytes(payload[0:4], "big") & 0x7FFFFFFF
                put("h2slow_goaway_at", since_stop())
            elif ftype == 0 and sid == 1:
                total += length
                # The window comes back at a quarter of RATE: the stream is slow by flow control.
                due = start + total / (RATE / 4)
                if due > time.monotonic():
                    time.sleep(due - time.monotonic())
                if length:
                    inc = length.to_bytes(4, "big")
                    send_quietly(s, h2_client.frame(8, 0, 0, inc) + h2_client.frame(8, 0, 1, inc))
                if flags & 1:
                    ended = True
                    put("h2slow_stream_end", since_stop())
        if total >= H2_SIZE // 10:
            put("h2slow_ready", 1)
    put("h2slow_bytes", total)
    put("h2slow_ended", 1 if ended else 0)
    if goaway_last is not None:
        put("h2slow_goaway_last", goaway_last)
    put("h2slow_closed", 1 if closed else 0)
    put("h2slow_end", since_stop())
    s.close()


threads = [threading.Thread(target=f, daemon=True) for f in (busy, slow, idle, h2idle, h2slow)]
for t in threads:
    t.start()
deadline = time.monotonic() + 30
ready = ("busy_ready", "slow_ready", "idle_ready", "h2idle_ready", "h2slow_ready")
while time.monotonic() < deadline and not all(k in out for k in ready):
    time.sleep(0.05)
missing = [k for k in ready if k not in out]
if missing:
    print("not_ready=%s" % ",".join(missing))
    sys.exit(1)
T0[0] = time.monotonic()
put("busy_at_stop", busy_count[0])
stop_began.set()
halst = subprocess.run(HALST, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
put("halst_rc", halst.returncode)
put("halst_end", since_stop())
for t in threads:
    t.join(45)
for k in sorted(out):
    print("%s=%s" % (k, out[k]))
