#!/usr/bin/env python3
"""Counting mode of the HTTP benchmarks (--count N): figures per request that a busy machine does
not move.

Each row runs a fixed number of requests, one client connection at a time (h2load -c1 for the
kept-alive and HTTP/2 rows, a loop of fresh connections for the connection-per-request rows),
against one handler or worker of each server, and prints per request:
- user-space instructions of all the server's processes, counted by callgrind (the server runs
  under it for this pass; counters zeroed before the row and dumped after it), split into the
  server's own code and each library (libc, libssl, libcrypto, nghttp2, zlib, the rest);
- system calls of all the server's processes by name (strace attached for the row), and the bytes
  they copied between user and kernel space (the return values of the read and write family;
  sendfile and splice move bytes without copying them to user space and are left out);
- heap allocations and the bytes they asked for (alloc_count.c loaded with LD_PRELOAD: calls to
  malloc, calloc, realloc and the aligned forms).
Every column's ratio is to the lowest peer of the row. The instruction pass and the system-call
pass each start the server afresh, warm it with the row's own requests, then count.
With OV_COUNT_KEEP=DIR in the environment, the instruction pass copies each row's callgrind dumps
to DIR (named by server and process id) for callgrind_annotate; a tree built with -g gives lines.
"""

import glob
import shutil
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ALLOC_SOURCE = os.path.join(HERE, "alloc_count.c")

# Libraries shown apart; everything else from the system's library directories is "other".
LIBRARIES = (("libc", ("libc.so", "libc-", "libm.so", "libpthread")), ("libssl", ("libssl.",)),
             ("libcrypto", ("libcrypto.",)), ("nghttp2", ("libnghttp2.",)), ("zlib", ("libz.",)))
COLUMNS = ("own",) + tuple(name for name, _ in LIBRARIES) + ("other",)
SYSTEM_DIRS = ("/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/", "/usr/libexec/")
# A peer's loadable modules live below the system's library directories but are its own code.
MODULE_DIRS = ("/lighttpd/", "/nginx/modules/", "/h2o/")

# System calls whose result is a count of bytes copied between user and kernel space.
COPYING = {"read", "pread64", "readv", "preadv", "preadv2", "recvfrom", "recvmsg", "recv",
           "write", "pwrite64", "writev", "pwritev", "pwritev2", "sendto", "sendmsg", "send"}
ALLOC_FUNCTIONS = {"malloc", "calloc", "realloc", "memalign", "aligned_alloc", "posix_memalign"}


def library_of(path):
    """The column of an object file's instructions: "own" for the server's code, a library name,
    "other" for the rest of the system's libraries, None for valgrind's own preload objects."""
    base = os.path.basename(path)
    if base.startswith("vgpreload_") or "/valgrind/" in path:
        return None
    for name, prefixes in LIBRARIES:
        if base.startswith(prefixes):
            return name
    if path.startswith(SYSTEM_DIRS) and not any(d in path for d in MODULE_DIRS):
        return "other"
    return "own"


def parse_callgrind(text):
    """({object file: instructions of its own}, allocations made) of one callgrind dump: the cost
    lines of each function counted for the object it is in; the cost line after a calls= line is
    the callee's inclusive cost and is not counted again; the calls to the C library's allocation
    functions from outside them are summed from those calls= lines."""
    names = {"ob": {}, "fl": {}, "fn": {}}
    table_of = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl", "cfl": "fl",
                "fn": "fn", "cfn": "fn"}

    def name(kind, value):
        table = names[table_of[kind]]
        m = re.match(r"\((\d+)\)(?: (.*))?$", value)
        if not m:
            return value
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1), "?")

    per_object, allocs = {}, 0
    ob, fn, cfn, skip_next = "?", None, None, False
    for line in text.splitlines():
        if not line:
            continue
        c = line[0]
        if c.isdigit() or c in "+-*":
            if skip_next:
                skip_next = False
                continue
            parts = line.split()
            if len(parts) >= 2:
                per_object[ob] = per_object.get(ob, 0) + int(parts[1])
            continue
        key, _, value = line.partition("=")
        if key == "ob":
            ob = name("ob", value)
        elif key == "fn":
            fn = name("fn", value)
        elif key in ("cob", "fl", "fi", "fe", "cfi", "cfl"):
            name(key, value)
        elif key == "cfn":
            cfn = name("cfn", value)
        elif key == "calls":
            skip_next = True
            # One allocation function calling another (posix_memalign into memalign) is one
            # allocation of the caller's.
            if cfn in ALLOC_FUNCTIONS and fn not in ALLOC_FUNCTIONS:
                allocs += int(value.split()[0])
    return per_object, allocs


def parse_strace(text):
    """({system call: count}, bytes copied) of strace -f output: each call counted once (an
    unfinished call when it resumes), copies summed from the read and write family's results."""
    calls, copied = {}, 0
    for line in text.splitlines():
        m = re.match(r"(?:\d+\s+)?(?:<\.\.\. (\w+) resumed>|(\w+)\()", line)
        if not m or line.endswith("<unfinished ...>"):
            continue
        name = m.group(1) or m.group(2)
        calls[name] = calls.get(name, 0) + 1
        r = re.search(r"\)\s+= (-?\d+)", line)
        if name in COPYING and r and int(r.group(1)) > 0:
            copied += int(r.group(1))
    return calls, copied


def build_shim(top):
    """The allocation counter, compiled into top; its path."""
    so = os.path.join(top, "alloc_count.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", so, ALLOC_SOURCE], check=True, capture_output=True)
    os.chmod(top, 0o755)
    return so


def read_allocs(where, pids):
    """(allocations, bytes) the counter files of pids in directory where hold now."""
    calls = size = 0
    for pid in pids:
        try:
            with open(os.path.join(where, f"alloc.{pid}"), "rb") as f:
                c, b = struct.unpack("QQ", f.read(16))
        except (OSError, struct.error):
            continue
        calls, size = calls + c, size + b
    return calls, size


def live(pids):
    """Those of pids that are running (not zombies: a server's exited helper has no counters)."""
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    out.append(pid)
        except (OSError, IndexError):
            continue
    return sorted(out)


def tasks(pids):
    out = []
    for pid in pids:
        try:
            out += [int(t) for t in os.listdir(f"/proc/{pid}/task")]
        except OSError:
            pass
    return sorted(out)


def traced(tids):
    """True when every one of tids has a tracer."""
    for t in tids:
        try:
            with open(f"/proc/{t}/status") as f:
                if next(line for line in f if line.startswith("TracerPid:")).split()[1] == "0":
                    return False
        except (OSError, StopIteration):
            continue
    return True


class Pass:
    """One way of running a server for counting: how to start it, and what to count in a row."""

    def __init__(self, top, kind):
        self.kind = kind
        self.dir = os.path.join(top, f"count-{kind}")
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o777)  # servers started as root count as their unprivileged user

    def prepare(self, srv):
        """Sets srv up to start under this pass."""
        raise NotImplementedError


class CallsPass(Pass):
    """System calls, copies and allocations: strace attached for the row, the counter preloaded."""

    def __init__(self, top):
        super().__init__(top, "calls")
        self.shim = build_shim(self.dir)

    def prepare(self, srv):
        srv.count_env = {"LD_PRELOAD": self.shim, "OV_ALLOC_DIR": self.dir}
        srv.count_wrap = []

    def measure(self, srv, load, n):
        pids = live(srv.pids())
        tids = tasks(pids)
        out = os.path.join(self.dir, "strace.out")
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-s", "0", "-o", out] +
                                  [a for t in tids for a in ("-p", str(t))],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while not traced(tids):
            if time.time() > deadline or tracer.poll() is not None:
                tracer.kill()
                raise RuntimeError("strace did not attach")
            time.sleep(0.05)
        allocs = read_allocs(self.dir, pids)
        load(n)
        time.sleep(0.2)  # the last reply's closing calls
        after = read_allocs(self.dir, pids)
        tracer.send_signal(signal.SIGINT)
        tracer.wait(60)
        with open(out) as f:
            calls, copied = parse_strace(f.read())
        return {"syscalls": {k: v / n for k, v in calls.items()}, "copied": copied / n,
                "allocs": (after[0] - allocs[0]) / n, "alloc_bytes": (after[1] - allocs[1]) / n}


class InstrPass(Pass):
    """Instructions: the server under callgrind, its counters zeroed before the row and dumped after."""

    def __init__(self, top):
        super().__init__(top, "instr")

    def prepare(self, srv):
        srv.count_env = {}
        srv.count_wrap = ["valgrind", "--tool=callgrind", "--trace-children=yes", "--dump-instr=no",
                          "--vgdb=yes", "--error-limit=no", "-q",
                          f"--callgrind-out-file={self.dir}/{srv.name}.%p"]

    def control(self, pids, what):
        """Runs callgrind_control's what on each of pids; the pids it does not reach (a child made
        by fork has no control channel: its instructions are left out of the row)."""
        missed = []
        for pid in pids:
            # A session of its own, so that the vgdb it starts ends with it when it hangs.
            c = subprocess.Popen(["callgrind_control", what, str(pid)], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, start_new_session=True)
            try:
                out = c.communicate(timeout=60)[0]
                ok = c.returncode == 0 and "OK." in out
            except subprocess.TimeoutExpired:
                os.killpg(c.pid, signal.SIGKILL)
                c.wait()
                ok = False
            if not ok:
                missed.append(pid)
        return missed

    def measure(self, srv, load, n):
        pids = live(srv.pids())
        for f in glob.glob(os.path.join(self.dir, "*.*.*")):
            os.remove(f)  # earlier rows' dumps
        missed = self.control(pids, "--zero")
        load(n)
        time.sleep(0.2)
        self.control([p for p in pids if p not in missed], "--dump")
        per = dict.fromkeys(COLUMNS, 0)
        allocs = 0
        for f in glob.glob(os.path.join(self.dir, "*.*.*")):
            with open(f, errors="replace") as fh:
                objects, a = parse_callgrind(fh.read())
            allocs += a
            for obj, ir in objects.items():
                col = library_of(obj)
                if col:
                    per[col] += ir
        total = sum(per.values())
        if os.environ.get("OV_COUNT_KEEP"):
            os.makedirs(os.environ["OV_COUNT_KEEP"], exist_ok=True)
            for f in glob.glob(os.path.join(self.dir, "*.*.*")):
                shutil.copy(f, os.environ["OV_COUNT_KEEP"])
        return {"instr": total / n, "instr_by": {k: v / n for k, v in per.items()}, "allocs_cg": allocs / n,
                "instr_missed": len(missed)}


# The clients of a row: each sends n requests and raises unless all were answered with 2xx.
def h2load_client(url, args):
    def run(n):
        r = subprocess.run(["h2load", "-n", str(n), "-c1"] + args + [url], capture_output=True, text=True,
                           timeout=3600)
        m = re.search(r"status codes: (\d+) 2xx", r.stdout)
        if not m or int(m.group(1)) != n:
            raise RuntimeError(f"h2load {' '.join(args)} {url}: {r.stdout[-600:]}")
    return run


def close_client(host, port, path, tls=False):
    """n requests, each on a fresh connection (Connection: close), read to the end."""
    req = f"GET /{path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode()
    ctx = None
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1"])

    def run(n):
        for _ in range(n):
            s = socket.create_connection((host, port), timeout=120)
            try:
                if ctx:
                    s = ctx.wrap_socket(s, server_hostname="bench")
                s.sendall(req)
                got = b""
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    got += b if len(got) < 64 else b""
                if not got.startswith(b"HTTP/1.1 2"):
                    raise RuntimeError(f"/{path}: {got[:80]!r}")
            finally:
                s.close()
    return run


def requests_for(n, size, per_connection, tls):
    """How many requests a row counts: n, fewer where each one is a large file or a handshake
    (their per-request figures settle within far fewer, and valgrind runs them 50 times slower)."""
    if size >= 1 << 20:
        n //= 20
    if per_connection and tls:
        n //= 20
    return max(n, 20)


def count_rows(names, make, ready, rows, client_of, n, top, warm=50):
    """{(server, row): figures} for every server of names and row of rows, both passes."""
    results, skipped = {}, {}
    for p in (CallsPass(top), InstrPass(top)):
        for name in names:
            if name in skipped:
                continue
            srv = None
            try:
                srv = make(name, p.kind)
                p.prepare(srv)
                why = ready(srv, name, p.kind)
                if why:
                    skipped[name] = why
                    continue
                for row in rows:
                    print(f"counting: {name} {' '.join(map(str, row))} ({p.kind})", file=sys.stderr, flush=True)
                    client, count = client_of(srv, row)
                    client(warm)
                    results.setdefault((name,) + tuple(row), {}).update(p.measure(srv, client, count))
            except Exception as e:  # a server that cannot be counted is reported, not fatal
                skipped[name] = f"{p.kind} pass: {str(e)[:300]}"
            finally:
                if srv is not None:
                    srv.stop()
    return results, skipped


def ratio(value, best):
    return f"{value / best:.2f}" if best else "-"


def print_counts(results, names, rows, is_orvane, skipped):
    """The counting table: per row and server, per request."""
    lib_cols = ("own", "libc", "libssl", "libcrypto", "nghttp2", "zlib", "other")
    width = max([13] + [len(n) + 1 for n in names])
    print("\nper request: instructions (thousands) in all, by object; system calls; bytes copied user/kernel; "
          "allocations and bytes; (ratio) to the lowest peer")
    head = f"{'row':<22}{'server':<{width}}{'instr':>9}" + "".join(f"{c:>9}" for c in lib_cols)
    print(head + f"{'syscalls':>10}{'copied':>10}{'allocs':>8}{'abytes':>9}  ratios instr/own/syscalls/allocs")
    for row in rows:
        label = " ".join(map(str, row))
        present = [n for n in names if (n,) + tuple(row) in results]
        peers = [results[(n,) + tuple(row)] for n in present if not is_orvane(n)]

        def best(key, sub=None):
            vals = [(r[key][sub] if sub else r[key]) for r in peers if key in r]
            vals = [v for v in vals if v > 0]
            return min(vals) if vals else 0

        for name in present:
            r = results[(name,) + tuple(row)]
            by = r.get("instr_by", {})
            sc = sum(r.get("syscalls", {}).values())
            mark = "*" if r.get("instr_missed") else " "
            line = f"{label:<22}{name:<{width}}{r.get('instr', 0) / 1000:>8.1f}{mark}"
            line += "".join(f"{by.get(c, 0) / 1000:>9.1f}" for c in lib_cols)
            line += f"{sc:>10.2f}{r.get('copied', 0):>10.0f}{r.get('allocs', 0):>8.2f}{r.get('alloc_bytes', 0):>9.0f}"
            if is_orvane(name):
                best_sc = min((sum(p["syscalls"].values()) for p in peers if "syscalls" in p), default=0)
                line += (f"  {ratio(r.get('instr', 0), best('instr'))}/{ratio(by.get('own', 0), best('instr_by', 'own'))}"
                         f"/{ratio(sc, best_sc)}/{ratio(r.get('allocs', 0), best('allocs'))}")
            print(line)
    print("* a process of the server that callgrind's control does not reach (made by fork) is left out")
    # The two passes count allocations independently (the preloaded counter, callgrind's calls
    # into the C library): a difference says one of them missed a process or an entry point.
    for (name, *row), r in results.items():
        a, b = r.get("allocs"), r.get("allocs_cg")
        if a is not None and b is not None and abs(a - b) > max(0.1, 0.1 * max(a, b)):
            print(f"note: {name} {' '.join(map(str, row))}: {a:.2f} allocations a request by the counter, "
                  f"{b:.2f} by callgrind")
    print("\nsystem calls per request by name (those at 0.05 or more)")
    for row in rows:
        for name in names:
            r = results.get((name,) + tuple(row))
            if r and "syscalls" in r:
                top = sorted(((v, k) for k, v in r["syscalls"].items() if v >= 0.05), reverse=True)
                print(f"{' '.join(map(str, row)):<22}{name:<{width}}" + " ".join(f"{k} {v:.2f}" for v, k in top))
    for n, why in skipped.items():
        print(f"{n}: not counted: {why}")
