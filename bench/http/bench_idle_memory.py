#!/usr/bin/env python3
"""Idle memory of a node: what a booted node holds before any client, and what each idle
keep-alive connection adds.

The node (manager, listener, handlers) is laid out, booted and stopped by
scripts/lib/node-layout.bash, as scripts/run does. For each MaxUser given it reports:
  - the proportional set size (Pss of /proc/PID/smaps_rollup) summed over every node process,
    once the node answers and has been left idle;
  - the growth of the handlers' anonymous and shared Pss after --idle connections each made one
    HTTP/1.1 request and stayed open (keep-alive), divided by the number of connections (file-
    backed pages do not grow per connection, only with other processes' use of the same libraries).
Kernel socket buffers are not in a process's Pss: the per-connection figure is the handler's own
memory.

Run through scripts/bench-idle-memory, which builds the Release tree.
"""

import argparse
import os
import resource
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_http import PSS_OWN, Orvane, free_port, node_layout, pss_kb  # noqa: E402


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


class Node(Orvane):
    """The benchmark's node, with a 612-byte file to ask for; its processes and its handlers."""

    def __init__(self, build, kivs, maxuser, cores):
        self.dir = tempfile.mkdtemp(prefix="ov-idle-mem.")
        os.makedirs(os.path.join(self.dir, "docs"), exist_ok=True)
        with open(os.path.join(self.dir, "docs", "612B"), "wb") as f:
            f.write(b"x" * 612)
        super().__init__(self.dir, os.path.join(self.dir, "docs"), free_port(), cores, kivs, build=build,
                         maxuser=maxuser)

    def handlers(self):
        return {p for p in self.pids() if comm(p) == "kiv"}


def get(port, keep):
    """One GET of /612B; the socket stays open when keep is true. The socket, or None."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"GET /612B HTTP/1.1\r\nHost: bench\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got or len(got) < got.index(b"\r\n\r\n") + 4 + 612:
        part = s.recv(65536)
        if not part:
            break
        got += part
    if not got.startswith(b"HTTP/1.1 200"):
        s.close()
        raise RuntimeError(f"unexpected reply: {got[:80]!r}")
    if keep:
        return s
    s.close()
    return None


def wait_up(port, limit=30):
    deadline = time.time() + limit
    while time.time() < deadline:
        try:
            get(port, False)
            return True
        except (OSError, RuntimeError):
            time.sleep(0.3)
    return False


def measure(build, kivs, maxuser, idle, cores, settle):
    node = Node(build, kivs, maxuser, cores)
    socks = []
    try:
        node.start()
        if not wait_up(node.port):
            raise RuntimeError("the node does not answer: " + node_layout("syslog_tail", node.work, 20))
        time.sleep(settle)
        idle_kb = sum(pss_kb(p) for p in node.pids())
        handlers = node.handlers()
        before = sum(pss_kb(p, PSS_OWN) for p in handlers)
        per = None
        if idle > 0:
            for _ in range(idle):
                socks.append(get(node.port, True))
            time.sleep(settle)
            after = sum(pss_kb(p, PSS_OWN) for p in handlers)
            per = (after - before) * 1024 / idle
        return idle_kb, before, per
    finally:
        for s in socks:
            s.close()
        node.stop()
        shutil.rmtree(node.dir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="the Release build tree")
    ap.add_argument("--kivs", type=int, default=2, help="handlers of the node (default 2)")
    ap.add_argument("--maxuser", type=int, action="append",
                    help="MaxUser of a run (repeatable; 0 leaves the compiler's default); default: 0 and 40000")
    ap.add_argument("--idle", type=int, default=5000, help="idle keep-alive connections opened (default 5000)")
    ap.add_argument("--cores", default=",".join(map(str, sorted(os.sched_getaffinity(0)))),
                    help="cores the node is pinned to (default: the cores this process may run on)")
    ap.add_argument("--settle", type=float, default=2.0, help="seconds left idle before each reading")
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = a.idle + 256
    if soft < want:
        if hard < want:
            sys.exit(f"the descriptor limit ({hard}) is below {want}: lower --idle")
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    print(f"{'MaxUser':>8}{'node Pss idle (MiB)':>22}{'handlers Pss (MiB)':>21}{'bytes per idle connection':>28}")
    for maxuser in a.maxuser or [0, 40000]:
        idle_kb, handlers_kb, per = measure(a.build, a.kivs, maxuser, a.idle, a.cores, a.settle)
        per_text = f"{per:.0f}" if per is not None else "-"
        name = str(maxuser) if maxuser else "default"
        print(f"{name:>8}{idle_kb / 1024:>22.1f}{handlers_kb / 1024:>21.1f}{per_text:>28}", flush=True)


if __name__ == "__main__":
    main()
