"""Clients of a node while the guide's restart recipe runs (loopback only), for
guide-restart-recipe.sh.

  restart_clients.py PORT -- RECIPE_COMMAND...

Starts, on the node at 127.0.0.1:PORT:
  busy    a kept HTTP/1.1 connection sending GET /small.txt without pause, each reply read whole
          before the next request goes; when the server ends the connection it connects again
          (a refused connect is tried again 10 ms later); it counts the replies that said
          "Connection: close", and the requests a kept connection dropped unanswered;
  second  one new connection every 10 ms, each with one GET /small.txt (Connection: close);
then, once both have been answered for a second, runs RECIPE_COMMAND, and goes on until the new
node has answered the second client for a second. Prints one "key=value" line per figure: the
second client's attempts, answers, refused connects and connections reset unanswered (those the
old listener's queue held as it closed), the refused window (from the first
refused connect to the first answer after it, in seconds), what the busy client had whole or cut.
"""
import socket
import subprocess
import sys
import threading
import time

PORT = int(sys.argv[1])
RECIPE = sys.argv[sys.argv.index("--") + 1:]
out = {}
lock = threading.Lock()
done = threading.Event()
recipe_over = threading.Event()
REQ = b"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def put(key, value):
    with lock:
        out[key] = value


def add(key, n=1):
    with lock:
        out[key] = out.get(key, 0) + n


def read_reply(s, buf):
    """(whole reply, rest of buf); None when the connection ended; 'cut' when it ended inside
    the reply."""
    while b"\r\n\r\n" not in buf:
        data = s.recv(65536)
        if not data:
            return ("cut" if buf else None), b""
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.decode("latin-1").split("\r\n")[1:]:
        k, _, v = line.partition(":")
        if k.strip().lower() == "content-length":
            length = int(v.strip())
    while len(rest) < length:
        data = s.recv(65536)
        if not data:
            return "cut", b""
        rest += data
    return (head, rest[:length]), rest[length:]


def busy():
    while not done.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        except OSError:
            add("busy_refused")
            time.sleep(0.01)
            continue
        buf, answered = b"", 0
        # A request that finds its kept connection closed without a word was dropped; one on a
        # new connection that is reset at once was in the old listener's queue as it closed.
        unanswered = lambda: add("busy_dropped" if answered else "busy_reset")
        try:
            while not done.is_set():
                s.sendall(REQ)
                r, buf = read_reply(s, buf)
                if r is None:
                    unanswered()
                    break
                if r == "cut" or r[1] != b"small\n":
                    add("busy_cut")
                    break
                add("busy_answered")
                answered += 1
                if b"connection: close" in r[0].lower():
                    add("busy_told_close")
                    break
        except OSError:
            unanswered()
        finally:
            s.close()


def second():
    refused_at = answered_after = None
    while not done.is_set():
        t = time.monotonic()
        add("second_attempts")
        try:
            s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        except ConnectionRefusedError:
            add("second_refused")
            if refused_at is None:
                refused_at = t
        except OSError:
            add("second_reset")
        else:
            try:
                s.sendall(b"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                r, _ = read_reply(s, b"")
                if isinstance(r, tuple) and r[0].startswith(b"HTTP/1.1 200") and r[1] == b"small\n":
                    add("second_answered")
                    if refused_at is not None and answered_after is None:
                        answered_after = t
                        put("refused_window", round(answered_after - refused_at, 3))
                elif r is None:
                    add("second_reset")
                else:
                    add("second_cut")
            except OSError:
                # Connected, then reset without a byte of reply: a connection the old listener's
                # queue held when it closed.
                add("second_reset")
            finally:
                s.close()
        time.sleep(max(0.0, 0.01 - (time.monotonic() - t)))


threads = [threading.Thread(target=f, daemon=True) for f in (busy, second)]
for th in threads:
    th.start()
deadline = time.monotonic() + 20
while time.monotonic() < deadline and not (out.get("busy_answered", 0) > 50 and out.get("second_answered", 0) > 50):
    time.sleep(0.05)
with lock:
    before = dict(out)
start = time.monotonic()
# The recipe's output goes to our standard error as it is: the node it boots keeps what it
# inherits open, so a pipe would never end.
recipe = subprocess.run(RECIPE, stdout=sys.stderr, stderr=sys.stderr, stdin=subprocess.DEVNULL, timeout=90)
put("recipe_rc", recipe.returncode)
put("recipe_seconds", round(time.monotonic() - start, 3))
# The new node answers the second client for a second before the clients stop.
until = time.monotonic() + 20
while time.monotonic() < until and "refused_window" not in out:
    time.sleep(0.05)
time.sleep(1)
done.set()
for th in threads:
    th.join(15)
put("second_attempts_during", out.get("second_attempts", 0) - before.get("second_attempts", 0))
for k in sorted(out):
    print("%s=%s" % (k, out[k]))
