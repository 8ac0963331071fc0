#!/usr/bin/env python3
"""Memory of HTTP/2 connections and streams on one Orvane handler, as Pss (each shared page divided
among the processes that map it, so shared memory counts once): the handler's Pss_Anon + Pss_Shmem
from /proc/PID/smaps_rollup, before and after

  idle     N h2c connections (--idle), each left open after one GET of /612B (so its HPACK
           encoder, decoder and stream records were made once);
  streams  S streams (--conns connections x --streams each) held open on a reverse-proxy path
           whose upstream accepts and reads but never answers, on connections that first served
           one GET each.

Each reading runs in a node of its own (Kiv 1, the HTTP/2 benchmark's node with a REVERSE_PROXY
route for /slow), after 20 connections warmed its pools. The figure is the growth divided by N or
S: the handler's own memory (the kernel's socket buffers are not in a process's Pss).

    python3 bench/http/bench_h2_memory.py --build build/release [--idle 2000] [--conns 20 --streams 50]
"""

import argparse
import asyncio
import os
import select
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_http as b1  # noqa: E402
import bench_h2 as b2  # noqa: E402


def hold_upstream():
    """A listener on a free port that reads whatever comes and never answers; its port."""
    box, ready = [], threading.Event()

    async def handle(r, _w):
        try:
            while await r.read(65536):
                pass
        except OSError:
            pass

    async def main():
        srv = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096)
        box.append(srv.sockets[0].getsockname()[1])
        ready.set()
        await asyncio.Event().wait()

    threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
    ready.wait(10)
    return box[0]


def frame(t, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([t, flags]) + struct.pack(">I", sid) + payload


def block(path, authority):
    """GET http path: indexed :method and :scheme, the others literal without indexing."""
    def lit(idx, value):
        v = value.encode()
        return bytes([idx, len(v)]) + v
    return b"\x82\x86" + lit(4, path) + lit(1, authority)


def read_frames(s, end_sid=None, timeout=10):
    """Reads frames (SETTINGS acknowledged) until stream end_sid ends, or, without end_sid, until
    nothing more comes for a moment. False when the peer closed or the time ran out."""
    buf, deadline = b"", time.time() + timeout
    poll = select.poll()
    poll.register(s, select.POLLIN)
    while time.time() < deadline:
        ready = poll.poll(200)
        if ready:
            d = s.recv(65536)
            if not d:
                return False
            buf += d
        while len(buf) >= 9:
            n = int.from_bytes(buf[:3], "big")
            t, fl, sid = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7fffffff
            if len(buf) < 9 + n:
                break
            buf = buf[9 + n:]
            if t == 4 and not fl & 1:
                s.sendall(frame(4, 1, 0))
            if end_sid and sid == end_sid and t in (0, 1) and fl & 1:
                return True
        if end_sid is None and not ready:
            return True
    return False


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
    return s


def get_once(port, authority):
    s = connect(port)
    s.sendall(frame(1, 5, 1, block("/612B", authority)))
    if not read_frames(s, 1):
        s.close()
        raise RuntimeError("no reply to a GET of /612B")
    return s


def measure(build, cores, kind, count, per_conn):
    up = hold_upstream()

    class Node(b2.Orvane):
        def sections(self):
            return super().sections() + f"""
*REVERSE_PROXY
slow        PathPrefix = "/slow",
            ServerPathPrefix = "/slow",
            ServerAddress = "127.0.0.1:{up}"
"""

    top = tempfile.mkdtemp(prefix="ov-h2-mem.")
    os.chmod(top, 0o755)
    root = os.path.join(top, "docs")
    b1.write_files(root, b2.SIZES)
    key, crt = b2.certificate(top)
    work = os.path.join(top, "w")
    os.makedirs(work)
    srv = Node(work, root, b1.free_port(), cores, 1, **b1.server_args("orvane", build, 0))
    srv.setup(key, crt)
    srv.count_env, srv.count_wrap = {}, []
    socks = []
    try:
        srv.start()
        if not b2.wait_h2(srv, "612B", limit=60):
            raise RuntimeError("the node does not answer")
        handlers = [p for p in srv.pids() if open(f"/proc/{p}/comm").read().strip() == "kiv"]
        authority = f"127.0.0.1:{srv.port}"
        for _ in range(20):
            get_once(srv.port, authority).close()
        if kind == "streams":
            socks = [get_once(srv.port, authority) for _ in range(count)]
        time.sleep(2)
        before = sum(b1.pss_kb(p, b1.PSS_OWN) for p in handlers)
        if kind == "idle":
            socks = [get_once(srv.port, authority) for _ in range(count)]
        else:
            for s in socks:
                s.sendall(b"".join(frame(1, 5, 3 + 2 * k, block(f"/slow/{k}", authority)) for k in range(per_conn)))
            time.sleep(4)
            for s in socks:
                read_frames(s, None, timeout=1)
        time.sleep(2)
        after = sum(b1.pss_kb(p, b1.PSS_OWN) for p in handlers)
        return before, after
    finally:
        for s in socks:
            s.close()
        srv.stop()
        b1.shutil.rmtree(top, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="the Release build tree")
    ap.add_argument("--idle", type=int, default=2000, help="idle h2c connections (default 2000)")
    ap.add_argument("--conns", type=int, default=20, help="connections holding streams open (default 20)")
    ap.add_argument("--streams", type=int, default=50, help="streams held open on each (at most 100; default 50)")
    ap.add_argument("--cores", default=",".join(map(str, sorted(os.sched_getaffinity(0))[:1])),
                    help="cores of the node (default: the first this process may run on)")
    a = ap.parse_args()
    build = os.path.realpath(a.build)
    b, c = measure(build, a.cores, "idle", a.idle, 0)
    print(f"idle h2c connections: {a.idle}; handler Pss_Anon+Pss_Shmem {b} -> {c} KiB: "
          f"{(c - b) * 1024 / a.idle:.0f} bytes per connection")
    n = a.conns * a.streams
    b, c = measure(build, a.cores, "streams", a.conns, a.streams)
    print(f"streams held open on a proxied path: {n} ({a.conns} connections x {a.streams}); handler {b} -> {c} KiB: "
          f"{(c - b) * 1024 / n:.0f} bytes per stream")


if __name__ == "__main__":
    main()
