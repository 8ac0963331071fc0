#!/usr/bin/env python3
"""Memory of HTTP/2 streams stalled on a closed send window, and whether it comes back: one Orvane
handler (Kiv 1, the HTTP/2 benchmark's node), a round at a time

  round    --conns h2c connections (default 40) announce SETTINGS_INITIAL_WINDOW_SIZE = 0 and open
           --streams streams each (default 100, the stream limit) for the 1 MB file, and never open
           a window: every reply's HEADERS comes, none of its DATA can. The streams are held for
           --hold seconds (default 4), then every client closes its connection.

Before the first round the handler serves the same load politely once: h2load opens --conns
connections of --streams streams each for the 1 MB file and reads every reply to its end. Serving
that many streams side by side touches, once, the client-table records their stream slots take
(440 bytes each, about 1.8 MB for 4,000: address space reserved for MaxUser clients, written when
first used and reused by every later stream), which is no cost of a stall.

The handler's resident set (VmRSS) is read when the node is up (cold), after the polite load (the
start every round is set beside), while each round's streams are held (the peak is the largest of
these) and a few seconds after each round's clients closed. After --rounds rounds (default 10) the
last reading is set beside the start, and beside the cold reading: memory a closed connection held
that does not come back shows as a growth from round to round.

    python3 bench/http/bench_h2_stalled.py --build build/release [--rounds 10] [--conns 40 --streams 100]
"""

import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_http as b1  # noqa: E402
import bench_h2 as b2  # noqa: E402
from bench_h2_memory import block, frame, read_frames  # noqa: E402


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def stalled_connection(port, authority, streams):
    """A connection whose client announces a zero initial window and opens streams GETs of /1MB."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, struct.pack(">HI", 4, 0)))
    s.sendall(b"".join(frame(1, 5, 1 + 2 * k, block("/1MB", authority)) for k in range(streams)))
    return s


def heads_seen(s, want, timeout):
    """Reads frames until want HEADERS frames came (SETTINGS acknowledged); the count seen."""
    buf, seen, deadline = b"", 0, time.time() + timeout
    s.settimeout(0.5)
    while seen < want and time.time() < deadline:
        try:
            d = s.recv(65536)
        except socket.timeout:
            continue
        if not d:
            break
        buf += d
        while len(buf) >= 9:
            n = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + n:
                break
            t, fl = buf[3], buf[4]
            buf = buf[9 + n:]
            if t == 4 and not fl & 1:
                s.sendall(frame(4, 1, 0))
            seen += t == 1
    return seen


def run(build, cores, rounds, conns, streams, hold):
    top = tempfile.mkdtemp(prefix="ov-h2-stall.")
    os.chmod(top, 0o755)
    root = os.path.join(top, "docs")
    b1.write_files(root, b2.SIZES)
    key, crt = b2.certificate(top)
    work = os.path.join(top, "w")
    os.makedirs(work)
    srv = b2.Orvane(work, root, b1.free_port(), cores, 1, **b1.server_args("orvane", build, 0))
    srv.setup(key, crt)
    srv.count_env, srv.count_wrap = {}, []
    try:
        srv.start()
        if not b2.wait_h2(srv, "612B", limit=60):
            raise RuntimeError("the node does not answer")
        handler = next(p for p in srv.pids() if open(f"/proc/{p}/comm").read().strip() == "kiv")
        authority = f"127.0.0.1:{srv.port}"
        # The pools every connection draws on (buffers, stream records) are made once first.
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(1, 5, 1, block("/612B", authority)))
            read_frames(s, 1)
            s.close()
        time.sleep(2)
        cold = rss_kb(handler)
        print(f"handler VmRSS with the node up: {cold} KiB", flush=True)
        polite = subprocess.run(["h2load", "-n", str(conns * streams), "-c", str(conns), "-m", str(streams),
                                 f"http://{authority}/1MB"], capture_output=True, text=True, timeout=300)
        done = [ln for ln in polite.stdout.splitlines() if ln.startswith("requests:")]
        if polite.returncode != 0 or not done or f"{conns * streams} succeeded" not in done[0]:
            raise RuntimeError(f"the polite load failed: {done or polite.stderr.strip()}")
        time.sleep(3)
        start = rss_kb(handler)
        print(f"handler VmRSS after the same streams served politely ({done[0]}): {start} KiB "
              f"({start - cold:+d} KiB)", flush=True)
        peak = start
        after = first = start
        for r in range(1, rounds + 1):
            socks = [stalled_connection(srv.port, authority, streams) for _ in range(conns)]
            heads = sum(heads_seen(s, streams, 20) for s in socks)
            time.sleep(hold)
            held = rss_kb(handler)
            peak = max(peak, held)
            for s in socks:
                s.close()
            time.sleep(3)
            after = rss_kb(handler)
            if r == 1:
                first = after
            print(f"round {r:2}: {heads} of {conns * streams} replies' HEADERS, their DATA stalled; "
                  f"VmRSS held {held} KiB, after close {after} KiB ({after - start:+d} KiB)", flush=True)
        growth = 100.0 * (after - start) / start
        later = 100.0 * (after - first) / first
        print(f"handler VmRSS before {start} KiB, peak {peak} KiB, after {rounds} rounds {after} KiB "
              f"({growth:+.1f} % of the start; {later:+.1f} % of what the first round left; "
              f"{100.0 * (after - cold) / cold:+.1f} % of the cold reading)")
        return growth
    finally:
        srv.stop()
        b1.shutil.rmtree(top, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="the Release build tree")
    ap.add_argument("--rounds", type=int, default=10, help="rounds of the stalled load (default 10)")
    ap.add_argument("--conns", type=int, default=40, help="connections per round (default 40)")
    ap.add_argument("--streams", type=int, default=100, help="streams on each (at most 100; default 100)")
    ap.add_argument("--hold", type=float, default=4, help="seconds the stalled streams are held (default 4)")
    ap.add_argument("--cores", default=",".join(map(str, sorted(os.sched_getaffinity(0))[:1])),
                    help="cores of the node (default: the first this process may run on)")
    a = ap.parse_args()
    run(os.path.realpath(a.build), a.cores, a.rounds, a.conns, a.streams, a.hold)


if __name__ == "__main__":
    main()
