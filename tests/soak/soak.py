#!/usr/bin/env python3
"""Soak scenarios: a node under load that loses its own processes or meets misbehaving clients.

    soak.py --build DIR [--short] [--seconds N] SCENARIO...

Each scenario boots its own node (scripts/lib/node-layout.bash, as scripts/run does) in a
temporary directory on a free loopback port, drives it from asyncio clients in this process, stops
everything it started, and prints its figures: requests sent, succeeded, failed by kind, latency
percentiles of the well-behaved clients, the node's resident memory before and after, and the
recovery time where something was killed. It exits non-zero when a scenario's promise is broken.

Scenarios:
  kill-handler   keep-alive clients fetch static files and a CGI page, each body checked by its
                 hash; one handler is killed with SIGKILL. Connections served by the other
                 handler must see no error at all, and the manager must start a new handler
                 (the recovery time, and when the new one first served a connection).
  kill-listener  the same load; the listener is killed. No established connection may fail, and
                 new connections must be served again once the manager has restarted it.
  kill-cgi       the same load; one CGI server process is killed. Static clients see no error,
                 CGI clients at most the requests it was running (one per handler link); a new
                 process is started.
  graceful       keep-alive static clients and slow CGI requests in flight when `halst -G` begins:
                 every request sent before the shutdown began is answered whole, and the node
                 ends within the window.
  flood          request-rate blocking: a flooding address is refused while it floods and served
                 again after a quiet period; a whitelisted flooder and a polite client never are.
  maxuser        connections far beyond MaxUser are settled quickly (none left hanging) while the
                 held ones keep being served, and memory does not grow with their number.
  large-bodies   concurrent large PUT and CGI POST bodies arrive byte-exact (on disk, and as the
                 script's hash of its input); a PUT cut half-way leaves the earlier file whole and
                 no temporary file behind.
  rproxy-failover  keep-alive clients through a reverse-proxy group whose member is killed and
                 restarted: the backup serves while it is away, the member serves again after
                 the failback check, no reply is spliced from two back ends, and only the
                 requests the killed member was answering fail.
  full-disk      the access log on a small tmpfs that fills up under load: every request is still
                 served and records reach the log again once space returns (needs root to
                 mount; skipped otherwise, and not part of the short forms).
  slowloris      slow clients: some send a request head one byte per second, some read a large
                 reply one byte per second. Well-behaved clients keep being served within the
                 latency bound, and the head time-out closes the slow senders.

--short is the form CI runs (well under a minute per scenario, small connection counts).
"""

import argparse
import asyncio
import contextlib
import hashlib
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NODE_LAYOUT = os.path.join(HERE, "..", "..", "scripts", "lib", "node-layout.bash")


def node_layout(fn, *args, timeout=180, check=True):
    r = subprocess.run(["bash", NODE_LAYOUT, fn] + [str(a) for a in args], capture_output=True, text=True,
                       timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError(f"node-layout {fn} failed: {(r.stdout + r.stderr)[-1500:]}")
    return r.stdout.strip()


def free_port():
    """A loopback port below the kernel's ephemeral range (so no outgoing connection takes it
    before the node binds it), reserved under /tmp/ov-ports for this process as the e2e fixture
    reserves its own; a reservation whose process has gone is taken over."""
    top = "/tmp/ov-ports"
    os.makedirs(top, mode=0o1777, exist_ok=True)
    hi = 32000
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            hi = min(hi, int(f.read().split()[0]) - 1)
    except (OSError, ValueError, IndexError):
        pass
    for _ in range(2000):
        port = random.randint(20000, hi)
        d = os.path.join(top, str(port))
        try:
            os.mkdir(d)
        except FileExistsError:
            try:
                with open(os.path.join(d, "owner")) as f:
                    os.kill(int(f.read().strip()), 0)
                continue
            except (OSError, ValueError):
                pass  # its owner has gone (or never wrote): take it over
        with open(os.path.join(d, "owner"), "w") as f:
            f.write(str(os.getpid()))
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


class Node:
    """A node in a temporary run directory: static files with known hashes and a CGI page."""

    FILES = {"small.txt": 612, "page.html": 4096, "big.bin": 65536, "large.bin": 4 << 20}

    def __init__(self, build, kivs, node_extra="", maxuser=4096, sections=""):
        self.build = build
        self.sections = sections
        self.maxuser = maxuser
        self.dir = tempfile.mkdtemp(prefix="ov-soak.")
        self.port = free_port()
        self.kivs = kivs
        self.node_extra = node_extra
        self.hashes = {}

    def start(self):
        d = self.dir
        node_layout("layout", d, self.build)
        rnd = random.Random(7)
        for name, size in self.FILES.items():
            data = bytes(rnd.getrandbits(8) for _ in range(size)) if size <= 65536 else os.urandom(size)
            with open(os.path.join(d, "docs", name), "wb") as f:
                f.write(data)
            self.hashes["/" + name] = hashlib.sha256(data).hexdigest()
        os.makedirs(os.path.join(d, "docs", "cgi-bin"))
        cgi_body = b"cgi says hello\n" * 20
        with open(os.path.join(d, "docs", "cgi-bin", "hello.cgi"), "w") as f:
            f.write("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                    f"i=0; while [ $i -lt 20 ]; do echo 'cgi says hello'; i=$((i + 1)); done\n")
        os.chmod(os.path.join(d, "docs", "cgi-bin", "hello.cgi"), 0o755)
        self.hashes["/cgi-bin/hello.cgi"] = hashlib.sha256(cgi_body).hexdigest()
        with open(os.path.join(d, "docs", "cgi-bin", "slow.cgi"), "w") as f:
            f.write("#!/bin/sh\nsleep 3\nprintf 'Content-Type: text/plain\\r\\n\\r\\nslow and whole\\n'\n")
        os.chmod(os.path.join(d, "docs", "cgi-bin", "slow.cgi"), 0o755)
        self.hashes["/cgi-bin/slow.cgi"] = hashlib.sha256(b"slow and whole\n").hexdigest()
        key = node_layout("free_key")
        host = socket.gethostname().split(".")[0]
        with open(os.path.join(d, "config", "orvane.m"), "w") as f:
            f.write(f"""*DOMAIN
soak        DomainID = 0

*NODE
node1       NodeName = "{host}",
            OrvaneDir = "{d}",
            DocRoot = "{d}/docs",
            AppDir = "{d}/appbin",
            PathDir = "{d}/path",
            ShmKey = {key},
            Kiv = {self.kivs},
            MaxUser = {self.maxuser},
            Listen = "127.0.0.1:{self.port}",{self.node_extra}
            KeepAlive = Y,
            KeepAliveTimeout = 300,
            TimeOut = 60

*KIV_THREAD
node1       WorkerThreads = 2

*SVRGROUP
cgigrp      SvrType = CGI

*SERVER
cgisvr      SvgName = cgigrp,
            MinProc = 2,
            MaxProc = 2

*URI
cgiu        URI = "/cgi-bin/",
            SvrType = CGI,
            SvrName = cgisvr
{self.sections}""")
        try:
            node_layout("compile", d)
        except RuntimeError:
            raise RuntimeError("gramc failed: " + open(os.path.join(d, "log", "gramc.out")).read()[-1500:])
        try:
            node_layout("boot", d)
        except RuntimeError:
            raise RuntimeError("stenk failed: " + node_layout("syslog_tail", d, 20, check=False))
        self.wait_server_ready("cgisvr")

    def wait_server_ready(self, name, seconds=30):
        """Waits until server NAME is READY in every handler's table. The boot tool returns once
        the processes run, but a script server registers with the handlers after that, and until
        it has, a handler answers its requests 503 (and closes on a body still being sent)."""
        peek = os.path.join(self.build, "tests", "e2e", "stubs", "stub_shmpeek")
        if not os.access(peek, os.X_OK):
            raise RuntimeError(f"{peek} is not built")
        key = int(node_layout("key", self.dir))
        rows = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            size = None
            for line in subprocess.run(["ipcs", "-m"], capture_output=True, text=True).stdout.splitlines():
                f = line.split()
                if len(f) >= 5 and f[0].lower() == f"0x{key:08x}":
                    size = f[4]
            if size is not None:
                r = subprocess.run([peek, "-k", str(key), "-s", size, "svrready", name], capture_output=True, text=True)
                rows = r.stdout.split()
                if r.returncode == 0 and len(rows) == self.kivs and all(x == "1" for x in rows):
                    return
            time.sleep(0.1)
        raise RuntimeError(f"server {name} not READY in all {self.kivs} handlers after {seconds} s: {rows}")

    def pids(self):
        return [int(p) for p in node_layout("pids", self.dir).split()]

    def programs(self, name):
        out = []
        for p in self.pids():
            try:
                with open(f"/proc/{p}/cmdline", "rb") as f:
                    argv0 = f.read().split(b"\0")[0].decode(errors="replace")
            except OSError:
                continue
            if os.path.basename(argv0) == name:
                out.append(p)
        return sorted(out)

    def rss_kib(self):
        """Resident memory of all the node's processes: the total, and its anonymous part (what
        the node allocated, without mapped program and file pages)."""
        total = anon = 0
        for p in self.pids():
            try:
                with open(f"/proc/{p}/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            total += int(line.split()[1])
                        elif line.startswith("RssAnon:"):
                            anon += int(line.split()[1])
            except OSError:
                pass
        return f"{total} KiB ({anon} KiB anonymous)"

    def stop(self):
        node_layout("halt", self.dir, check=False)

    def log_count(self, code):
        """How many system-log lines carry the message code."""
        n = 0
        for name in os.listdir(os.path.join(self.dir, "log")):
            if name.startswith("system_"):
                with open(os.path.join(self.dir, "log", name), errors="replace") as f:
                    n += sum(code in line for line in f)
        return n

    def syslog_tail(self, n=30):
        return node_layout("syslog_tail", self.dir, n, check=False)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


@contextlib.contextmanager
def booted(node):
    """The node booted for the block, its system log shown when the block fails, and the node
    stopped and removed afterwards whatever happened."""
    try:
        node.start()
        yield node
    except Exception:
        print(node.syslog_tail(40))
        raise
    finally:
        node.stop()
        node.cleanup()


def socket_owner(local_port, remote_port, pids):
    """The pid among pids holding the server end of the loopback connection local_port ->
    remote_port (the server end's local port is remote_port), or None."""
    want = f"0100007F:{remote_port:04X} 0100007F:{local_port:04X}"
    inode = None
    try:
        with open("/proc/net/tcp") as f:
            for line in f:
                parts = line.split()
                if len(parts) > 9 and f"{parts[1]} {parts[2]}" == want:
                    inode = parts[9]
                    break
    except OSError:
        return None
    if inode is None:
        return None
    target = f"socket:[{inode}]"
    for p in pids:
        try:
            for fd in os.listdir(f"/proc/{p}/fd"):
                try:
                    if os.readlink(f"/proc/{p}/fd/{fd}") == target:
                        return p
                except OSError:
                    continue
        except OSError:
            continue
    return None


async def read_response(reader):
    """(status, body) of one HTTP/1.1 response; Content-Length or chunked framing."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k.strip().lower()] = v.strip()
    if "content-length" in fields:
        body = await reader.readexactly(int(fields["content-length"]))
    elif fields.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                break
            body += await reader.readexactly(size)
            await reader.readexactly(2)
    else:
        body = await reader.read()
    return status, body, fields.get("connection", "").lower() == "close"


class Tally:
    def __init__(self):
        self.sent = 0
        self.ok = 0
        self.failed = {}
        self.latencies = []

    def fail(self, kind):
        self.failed[kind] = self.failed.get(kind, 0) + 1

    def line(self, title):
        lat = sorted(self.latencies)
        pct = (lambda q: f"{lat[min(len(lat) - 1, int(q * len(lat)))] * 1000:.1f}") if lat else (lambda q: "-")
        kinds = ", ".join(f"{k} {v}" for k, v in sorted(self.failed.items())) or "none"
        return (f"{title}: sent {self.sent}, succeeded {self.ok}, failed {sum(self.failed.values())} ({kinds}); "
                f"latency ms p50 {pct(0.5)} p90 {pct(0.9)} p99 {pct(0.99)} max {pct(1.0)}")


class Client:
    """One keep-alive client: GETs paths in turn, checks every body by its hash, reconnects after
    a failure. Each connection's serving handler is looked up after its first reply, so that a
    failure can be laid at the door of the handler that held the connection."""

    def __init__(self, node, paths, tallies, owner_pids):
        self.node = node
        self.paths = paths
        self.tallies = tallies  # handler pid (or None: not known yet) -> Tally
        self.owner_pids = owner_pids  # callable: the handler pids to search

    def tally(self, owner):
        return self.tallies.setdefault(owner, Tally())

    async def run(self, stop_at):
        i = random.randrange(len(self.paths))
        while time.monotonic() < stop_at:
            owner = None
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", self.node.port), 5)
            except (OSError, asyncio.TimeoutError):
                self.tally(None).sent += 1
                self.tally(None).fail("connect")
                await asyncio.sleep(0.05)
                continue
            lport = writer.get_extra_info("sockname")[1]
            try:
                while time.monotonic() < stop_at:
                    path = self.paths[i % len(self.paths)]
                    i += 1
                    t0 = time.monotonic()
                    writer.write(f"GET {path} HTTP/1.1\r\nHost: soak\r\n\r\n".encode())
                    await writer.drain()
                    tally = self.tally(owner)
                    tally.sent += 1
                    try:
                        status, body, close = await asyncio.wait_for(read_response(reader), 10)
                    except asyncio.TimeoutError:
                        tally.fail("timeout")
                        break
                    except (asyncio.IncompleteReadError, ConnectionError, OSError):
                        tally.fail("reset or early close")
                        break
                    elapsed = time.monotonic() - t0
                    if owner is None:
                        owner = socket_owner(lport, self.node.port, self.owner_pids())
                        if owner is not None:
                            # The first reply counts for the handler that turned out to serve it.
                            tally.sent -= 1
                            tally = self.tally(owner)
                            tally.sent += 1
                    if status != 200:
                        tally.fail(f"status {status}")
                    elif hashlib.sha256(body).hexdigest() != self.node.hashes[path.split("?")[0]]:
                        tally.fail("corrupted body")
                    else:
                        tally.ok += 1
                        tally.latencies.append(elapsed)
                    if close:
                        break
            except (ConnectionError, OSError):
                self.tally(owner).fail("write failed")
            finally:
                writer.close()


def kill_process(build, short, program):
    """Keep-alive load of static files and CGI pages while one process of `program` (kiv, pyl or
    cravel) is killed with SIGKILL; what each kind of loss may cost is checked at the end."""
    seconds = 12 if short else 60
    conns = 24 if short else 200
    cgi_conns = 2 if short else 8
    node = Node(build, kivs=2)
    failures = []
    with booted(node):
        kivs = node.programs("kiv")
        if len(kivs) != 2:
            raise RuntimeError(f"expected two handlers, found {kivs}")
        before = node.programs(program)
        if not before:
            raise RuntimeError(f"no {program} process to kill")
        rss_before = node.rss_kib()
        static = ["/small.txt", "/page.html", "/big.bin"]
        tallies = {}
        cgi_tallies = {}
        victim = before[0]
        recovered = {}

        # Looking the node's processes up is slow (a scan of /proc): the clients read a list that
        # the killer refreshes off the event loop.
        current = list(kivs)

        def handler_pids():
            return current

        async def fresh_request(path):
            """The handler pid that served a GET on a new connection, None when it failed."""
            try:
                r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", node.port), 2)
            except (OSError, asyncio.TimeoutError):
                return None
            try:
                w.write(f"GET {path} HTTP/1.1\r\nHost: soak\r\n\r\n".encode())
                await w.drain()
                status, _, _ = await asyncio.wait_for(read_response(r), 5)
                owner = socket_owner(w.get_extra_info("sockname")[1], node.port, current)
                return owner if status == 200 and owner is not None else None
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                return None
            finally:
                w.close()

        async def killer():
            await asyncio.sleep(seconds / 3)
            t_kill = time.monotonic()
            os.kill(victim, signal.SIGKILL)
            while time.monotonic() - t_kill < seconds:
                now = await asyncio.to_thread(node.programs, program)
                if program == "kiv":
                    current[:] = now
                new = [p for p in now if p not in before]
                if new and "appeared" not in recovered:
                    recovered["appeared"] = time.monotonic() - t_kill
                if program == "cravel" and "appeared" in recovered:
                    return
                # A handler has recovered when a new connection lands on it; the listener when
                # a new connection is served at all.
                if program == "kiv" and new:
                    for _ in range(20):
                        if await fresh_request("/small.txt") in new:
                            recovered["served"] = time.monotonic() - t_kill
                            return
                elif program == "pyl" and await fresh_request("/small.txt") is not None:
                    recovered["served"] = time.monotonic() - t_kill
                    if "appeared" in recovered:
                        return
                await asyncio.sleep(0.1)

        async def main():
            stop_at = time.monotonic() + seconds
            # CGI replies cost a process start each: a few clients ask for them, so that their
            # queue does not set the pace of the static clients.
            clients = [Client(node, static, tallies, handler_pids) for _ in range(conns)]
            clients += [Client(node, ["/cgi-bin/hello.cgi"], cgi_tallies, handler_pids) for _ in range(cgi_conns)]
            await asyncio.gather(killer(), *(c.run(stop_at) for c in clients))

        asyncio.run(main())
        rss_after = node.rss_kib()
        print(f"kill-{program}: {conns} static and {cgi_conns} CGI keep-alive clients for {seconds} s, "
              f"{program} {victim} killed at {seconds / 3:.0f} s")
        for kind, table in (("static", tallies), ("CGI", cgi_tallies)):
            for owner, t in sorted(table.items(), key=lambda kv: (kv[0] is None, kv[0] or 0)):
                title = (f"  {kind}, killed handler {owner}" if owner == victim else
                         f"  {kind}, connections before their first reply" if owner is None else
                         f"  {kind}, handler {owner}")
                print(t.line(title))
        print(f"  node RSS before {rss_before}, after {rss_after}")
        if program == "kiv":
            # Sockets the listener had chosen the killed handler for, but could no longer hand over.
            print(f"  client sockets the listener failed to pass (PYL-00039): {node.log_count('PYL-00039')}")
        line = f"  recovery: new {program} running after "
        line += f"{recovered['appeared']:.2f} s" if "appeared" in recovered else "- (none seen)"
        if program != "cravel":
            # The listener spreads new connections by its own rule, so the first one a new
            # handler serves says when it took work, not when it could have.
            line += ", new connection served after "
            line += f"{recovered['served']:.2f} s" if "served" in recovered else "- (not within the run)"
        print(line)
        if "appeared" not in recovered:
            failures.append(f"the manager started no new {program} within the run")
        if program == "pyl" and "served" not in recovered:
            failures.append("no new connection was served after the listener's loss")

        def failed(table, skip_victim):
            return {o: t.failed for o, t in table.items()
                    if t.failed and not (skip_victim and (o is None or o == victim))}

        # A killed handler may cost the connections it held; a killed listener or script-server
        # process costs no established connection (new ones may be refused while the listener is
        # away); a killed script server may fail the requests it was running, one per handler
        # link (it holds a link to every handler).
        lost = failed(tallies, program == "kiv")
        if program == "pyl":
            lost = {o: {k: v for k, v in f.items() if k != "connect"} for o, f in lost.items()}
            lost = {o: f for o, f in lost.items() if f}
        if lost:
            failures.append(f"static clients failed: {lost}")
        cgi_lost = failed(cgi_tallies, program == "kiv")
        if program == "cravel":
            n = sum(sum(f.values()) for f in cgi_lost.values())
            if n <= node.kivs:
                cgi_lost = {}
        if cgi_lost:
            failures.append(f"CGI clients failed: {cgi_lost}")
        if not any(t.ok for o, t in tallies.items() if o not in (None, victim)):
            failures.append("no handler but the killed one served a static file")
        corrupted = sum(t.failed.get("corrupted body", 0) for table in (tallies, cgi_tallies) for t in table.values())
        if corrupted:
            failures.append(f"{corrupted} corrupted bodies")
    return failures


def slowloris(build, short):
    seconds = 10 if short else 60
    slow = 100 if short else 2000
    normal = 8 if short else 32
    bound_ms = 2000 if short else 500
    node = Node(build, kivs=2, node_extra="\n            RequestHeaderTimeOut = 3,\n            CliChkIntval = 1,")
    failures = []
    with booted(node):
        rss_before = node.rss_kib()
        tallies = {}
        closed_senders = []
        open_readers = []

        async def slow_sender(stop_at):
            try:
                r, w = await asyncio.open_connection("127.0.0.1", node.port)
            except OSError:
                return
            head = b"GET /small.txt HTTP/1.1\r\nHost: soak\r\nX-Slow: " + b"a" * 200
            t0 = time.monotonic()
            try:
                for b in head:
                    if time.monotonic() >= stop_at:
                        break
                    w.write(bytes([b]))
                    await w.drain()
                    try:
                        got = await asyncio.wait_for(r.read(4096), 1)
                        if got == b"" or got.startswith(b"HTTP/1.1 408"):
                            closed_senders.append(time.monotonic() - t0)
                            return
                    except asyncio.TimeoutError:
                        pass
            except (ConnectionError, OSError):
                closed_senders.append(time.monotonic() - t0)
            finally:
                w.close()

        async def slow_reader(stop_at):
            try:
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.setblocking(False)
                await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", node.port))
                r, w = await asyncio.open_connection(sock=sock, limit=1)
            except OSError:
                return
            try:
                w.write(b"GET /large.bin HTTP/1.1\r\nHost: soak\r\n\r\n")
                await w.drain()
                while time.monotonic() < stop_at:
                    got = await r.read(1)
                    if got == b"":
                        return
                    await asyncio.sleep(1)
                open_readers.append(1)
            except (ConnectionError, OSError):
                pass
            finally:
                w.close()

        async def main():
            stop_at = time.monotonic() + seconds
            clients = [Client(node, ["/small.txt", "/page.html"], tallies, lambda: []) for _ in range(normal)]
            tasks = [slow_sender(stop_at) for _ in range(slow // 2)] + [slow_reader(stop_at) for _ in range(slow // 2)]
            await asyncio.gather(*tasks, *(c.run(stop_at) for c in clients))

        asyncio.run(main())
        rss_after = node.rss_kib()
        total = Tally()
        for t in tallies.values():
            total.sent += t.sent
            total.ok += t.ok
            total.latencies += t.latencies
            for k, v in t.failed.items():
                total.failed[k] = total.failed.get(k, 0) + v
        print(f"slowloris: {slow // 2} slow senders, {slow // 2} slow readers, {normal} normal clients for {seconds} s")
        print(total.line("  normal clients"))
        med = f"{statistics.median(closed_senders):.1f} s" if closed_senders else "-"
        print(f"  slow senders closed by the node: {len(closed_senders)} of {slow // 2} (median after {med}); "
              f"slow readers still served at the end: {len(open_readers)}")
        print(f"  node RSS before {rss_before}, after {rss_after}")
        if total.failed:
            failures.append(f"normal clients failed: {total.failed}")
        if total.ok == 0:
            failures.append("normal clients were not served")
        lat = sorted(total.latencies)
        if lat and lat[int(0.99 * (len(lat) - 1))] * 1000 > bound_ms:
            failures.append(f"normal clients' p99 latency above {bound_ms} ms")
        if len(closed_senders) < slow // 2 * 9 // 10:
            failures.append(f"only {len(closed_senders)} of {slow // 2} slow senders closed by the head time-out")
    return failures


def graceful(build, short):
    """Keep-alive static clients and slow CGI requests in flight when `halst -G` begins: every
    request sent before the shutdown began must be answered whole; the node must then end."""
    # The short form's four slow requests run two at a time (MaxProc 2): six seconds of scripts,
    # with room for a loaded two-core machine.
    window = 12 if short else 60
    conns = 16 if short else 200
    slow = 4 if short else 16
    node = Node(build, kivs=2)
    failures = []
    halted = {}
    with booted(node):
        records = []  # (sent at, path, outcome)
        t_halt = []

        async def static_client(stop):
            i = random.randrange(3)
            paths = ["/small.txt", "/page.html", "/big.bin"]
            while not stop.is_set():
                try:
                    r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", node.port), 2)
                except (OSError, asyncio.TimeoutError):
                    await asyncio.sleep(0.1)
                    continue
                try:
                    while not stop.is_set():
                        path = paths[i % 3]
                        i += 1
                        sent = time.monotonic()
                        w.write(f"GET {path} HTTP/1.1\r\nHost: soak\r\n\r\n".encode())
                        await w.drain()
                        try:
                            status, body, close = await asyncio.wait_for(read_response(r), 20)
                        except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError, OSError) as e:
                            records.append((sent, path, type(e).__name__))
                            break
                        whole = status == 200 and hashlib.sha256(body).hexdigest() == node.hashes[path]
                        records.append((sent, path, "ok" if whole else f"status {status} or bad body"))
                        if close:
                            break
                except (ConnectionError, OSError):
                    pass
                finally:
                    w.close()

        slow_sent = []

        async def slow_request():
            sent = None
            try:
                r, w = await asyncio.open_connection("127.0.0.1", node.port)
                w.write(b"GET /cgi-bin/slow.cgi HTTP/1.1\r\nHost: soak\r\n\r\n")
                await w.drain()
                # Sent once it has left: a request still in this process when the halt began was
                # not sent before it.
                sent = time.monotonic()
                slow_sent.append(sent)
                status, body, _ = await asyncio.wait_for(read_response(r), window + 10)
                w.close()
                whole = status == 200 and hashlib.sha256(body).hexdigest() == node.hashes["/cgi-bin/slow.cgi"]
                records.append((sent, "/cgi-bin/slow.cgi", "ok" if whole else f"status {status} or bad body"))
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
                if sent is None:
                    sent = time.monotonic()
                ended = time.monotonic() - t_halt[0] if t_halt else float("nan")
                records.append((sent, "/cgi-bin/slow.cgi", f"{type(e).__name__} {ended:+.2f} s from the halt"))

        def halst():
            t0 = time.monotonic()
            r = subprocess.run(["setsid", "-w", "timeout", str(window + 60), os.path.join(node.dir, "bin", "halst"),
                                "-G", str(window)], cwd=node.dir, env=dict(os.environ, ORVANEDIR=node.dir),
                               capture_output=True, text=True)
            halted["rc"] = r.returncode
            halted["out"] = (r.stdout + r.stderr)[-600:]
            halted["seconds"] = time.monotonic() - t0

        async def main():
            stop = asyncio.Event()
            clients = [asyncio.create_task(static_client(stop)) for _ in range(conns)]
            await asyncio.sleep(2)
            slows = [asyncio.create_task(slow_request()) for _ in range(slow)]
            # The slow requests are on their way before the halt, with time for the node to take
            # them in (a loaded machine can take a while to hand a new connection on).
            for _ in range(50):
                if len(slow_sent) == slow:
                    break
                await asyncio.sleep(0.1)
            await asyncio.sleep(1.0)
            t_halt.append(time.monotonic())
            await asyncio.to_thread(halst)
            stop.set()
            await asyncio.gather(*clients, *slows)

        rss_before = node.rss_kib()
        asyncio.run(main())
        before = [r for r in records if r[0] < t_halt[0]]
        after = [r for r in records if r[0] >= t_halt[0]]
        cut = [r for r in before if r[2] != "ok"]
        slow_ok = sum(1 for r in before if r[1] == "/cgi-bin/slow.cgi" and r[2] == "ok")
        kinds = {}
        for r in after:
            kinds[r[2]] = kinds.get(r[2], 0) + 1
        print(f"graceful: {conns} static clients and {slow} slow CGI requests (3 s each) in flight; halst -G {window}")
        print(f"  requests sent before the shutdown began: {len(before)}, answered whole {len(before) - len(cut)}, "
              f"cut {len(cut)}; slow CGI answered whole {slow_ok} of {slow}")
        print(f"  requests sent after it began: {len(after)} ({', '.join(f'{k} {v}' for k, v in sorted(kinds.items())) or 'none'})")
        print(f"  node RSS before {rss_before}; halst ended with {halted.get('rc')} after {halted.get('seconds', 0):.2f} s")
        if cut:
            shown = [(f"sent {r[0] - t_halt[0]:+.2f} s from the halt", r[1], r[2]) for r in cut[:5]]
            failures.append(f"{len(cut)} requests sent before the shutdown were cut: {shown}")
        if halted.get("rc") != 0:
            failures.append(f"halst failed ({halted.get('rc')}): {halted.get('out')}")
        # The last processes may still be on their way out when halst returns.
        left = node.pids()
        for _ in range(50):
            if not left:
                break
            time.sleep(0.1)
            left = node.pids()
        if left:
            failures.append(f"processes left 5 s after halst: {left}")
    return failures


def flood(build, short):
    """Request-rate blocking under a flood: an address asking one page far above the limit is
    refused (403) while the flood lasts and served again once it has kept quiet for the period;
    a whitelisted address flooding the same way and a polite address are never refused."""
    seconds = 6 if short else 30
    period = 3
    node = Node(build, kivs=1, node_extra=f"""
            DOSBlock = Y,
            DOSBlockPageCount = 20,
            DOSBlockPageInterval = 1,
            DOSBlockSiteCount = 100000,
            DOSBlockSiteInterval = 1,
            DOSBlockPeriod = {period},
            DOSBlockWhiteList = "127.0.0.2",""")
    failures = []
    with booted(node):
        counts = {}

        async def client(source, per_second, stop_at, name):
            tally = counts.setdefault(name, {})
            try:
                r, w = await asyncio.open_connection("127.0.0.1", node.port, local_addr=(source, 0))
            except OSError as e:
                tally[f"connect {e.errno}"] = tally.get(f"connect {e.errno}", 0) + 1
                return
            try:
                while time.monotonic() < stop_at:
                    t0 = time.monotonic()
                    w.write(b"GET /small.txt HTTP/1.1\r\nHost: soak\r\n\r\n")
                    await w.drain()
                    status, _, close = await asyncio.wait_for(read_response(r), 10)
                    tally[status] = tally.get(status, 0) + 1
                    if close:
                        w.close()
                        r, w = await asyncio.open_connection("127.0.0.1", node.port, local_addr=(source, 0))
                    if per_second:
                        await asyncio.sleep(max(0.0, 1 / per_second - (time.monotonic() - t0)))
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
                tally[type(e).__name__] = tally.get(type(e).__name__, 0) + 1
            finally:
                w.close()

        async def main():
            stop_at = time.monotonic() + seconds
            await asyncio.gather(client("127.0.0.1", 0, stop_at, "flooder 127.0.0.1"),
                                 client("127.0.0.2", 0, stop_at, "whitelisted flooder 127.0.0.2"),
                                 client("127.0.0.3", 5, stop_at, "polite client 127.0.0.3"))
            # Quiet for longer than the period, then one more request from the flooder.
            await asyncio.sleep(period + 2)
            tally = counts.setdefault("flooder after a quiet period", {})
            try:
                r, w = await asyncio.open_connection("127.0.0.1", node.port, local_addr=("127.0.0.1", 0))
                w.write(b"GET /small.txt HTTP/1.1\r\nHost: soak\r\n\r\n")
                await w.drain()
                status, _, _ = await asyncio.wait_for(read_response(r), 10)
                w.close()
                tally[status] = tally.get(status, 0) + 1
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
                tally[type(e).__name__] = 1

        rss_before = node.rss_kib()
        asyncio.run(main())
        print(f"flood: DOSBlockPageCount 20 per second, period {period} s, {seconds} s of flooding")
        for name, tally in counts.items():
            print(f"  {name}: " + ", ".join(f"{k} {v}" for k, v in sorted(tally.items(), key=str)))
        print(f"  node RSS before {rss_before}, after {node.rss_kib()}")
        flooder = counts.get("flooder 127.0.0.1", {})
        if flooder.get(403, 0) == 0:
            failures.append("the flooder was never refused")
        for name in ("whitelisted flooder 127.0.0.2", "polite client 127.0.0.3"):
            other = {k: v for k, v in counts.get(name, {}).items() if k != 200}
            if other or counts.get(name, {}).get(200, 0) == 0:
                failures.append(f"{name}: {counts.get(name)}")
        if counts.get("flooder after a quiet period", {}).get(200, 0) != 1:
            failures.append(f"the block was not lifted after the period: {counts.get('flooder after a quiet period')}")
    return failures


def maxuser(build, short):
    """Connections far beyond MaxUser: the node holds its MaxUser connections, keeps serving them,
    and settles every further connection quickly (answered, refused or closed, never left
    hanging) without its memory growing with their number."""
    limit = 64
    extra = 2000 if short else 10000
    node = Node(build, kivs=2, maxuser=limit)
    failures = []
    with booted(node):
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = min(hard, extra + limit + 1000)
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        outcomes = {}
        served = {"held": 0, "held ok": 0}

        async def held(stop):
            try:
                r, w = await asyncio.open_connection("127.0.0.1", node.port)
            except OSError:
                return
            served["held"] += 1
            try:
                while not stop.is_set():
                    w.write(b"GET /small.txt HTTP/1.1\r\nHost: soak\r\n\r\n")
                    await w.drain()
                    status, body, _ = await asyncio.wait_for(read_response(r), 10)
                    if status == 200:
                        served["held ok"] += 1
                    await asyncio.sleep(0.5)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
                outcomes[f"held connection {type(e).__name__}"] = outcomes.get(f"held connection {type(e).__name__}", 0) + 1
            finally:
                w.close()

        async def one_more(sem):
            async with sem:
                t0 = time.monotonic()
                try:
                    r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", node.port), 10)
                except (OSError, asyncio.TimeoutError) as e:
                    kind = f"refused at connect ({type(e).__name__})"
                    outcomes[kind] = outcomes.get(kind, 0) + 1
                    return
                try:
                    w.write(b"GET /small.txt HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n")
                    await w.drain()
                    status, _, _ = await asyncio.wait_for(read_response(r), 15)
                    kind = f"answered {status}"
                except asyncio.TimeoutError:
                    kind = "left hanging"
                except (OSError, asyncio.IncompleteReadError):
                    kind = "closed without an answer"
                finally:
                    w.close()
                outcomes[kind] = outcomes.get(kind, 0) + 1
                lat.append(time.monotonic() - t0)

        lat = []

        async def main():
            stop = asyncio.Event()
            holders = [asyncio.create_task(held(stop)) for _ in range(limit)]
            await asyncio.sleep(2)
            sem = asyncio.Semaphore(500)
            await asyncio.gather(*(one_more(sem) for _ in range(extra)))
            stop.set()
            await asyncio.gather(*holders)

        rss_before = node.rss_kib()
        asyncio.run(main())
        rss_after = node.rss_kib()
        lat.sort()
        print(f"maxuser: MaxUser {limit}, {limit} connections held, {extra} more opened (500 at a time)")
        print("  the further connections: " + ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items())))
        if lat:
            print(f"  settled within p50 {lat[len(lat) // 2] * 1000:.0f} ms, max {lat[-1] * 1000:.0f} ms")
        print(f"  held connections: {served['held']}, their requests served: {served['held ok']}")
        print(f"  node RSS before {rss_before}, after {rss_after}")
        if outcomes.get("left hanging"):
            failures.append(f"{outcomes['left hanging']} connections left hanging")
        if any(k.startswith("held connection") for k in outcomes):
            failures.append("a held connection failed")
        if served["held ok"] == 0:
            failures.append("the held connections were not served")
    return failures


def large_bodies(build, short):
    """Concurrent large uploads: PUT bodies land on disk byte-exact, POST bodies reach a CGI
    script byte-exact (it answers their hash), and a PUT cut half-way leaves the earlier complete
    file (or none), never a partial one."""
    size = (8 if short else 100) << 20
    puts = posts = 2 if short else 4
    node = Node(build, kivs=2, node_extra='\n            Method = "GET,HEAD,POST,PUT",')
    failures = []
    with booted(node):
        cgi = os.path.join(node.dir, "docs", "cgi-bin", "sha.cgi")
        with open(cgi, "w") as f:
            f.write("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                    "head -c \"$CONTENT_LENGTH\" | sha256sum | cut -d' ' -f1\n")
        os.chmod(cgi, 0o755)
        os.makedirs(os.path.join(node.dir, "docs", "up"), exist_ok=True)
        bodies = []
        for i in range(max(puts, posts)):
            path = os.path.join(node.dir, f"body{i}")
            h = hashlib.sha256()
            with open(path, "wb") as f:
                left = size
                while left:
                    chunk = os.urandom(min(left, 1 << 20))
                    f.write(chunk)
                    h.update(chunk)
                    left -= len(chunk)
            bodies.append((path, h.hexdigest()))
        results = {}

        async def send(method, target, body_path, cut=False):
            t0 = time.monotonic()
            r, w = await asyncio.open_connection("127.0.0.1", node.port)
            try:
                w.write(f"{method} {target} HTTP/1.1\r\nHost: soak\r\nContent-Length: {size}\r\n"
                        f"Connection: close\r\n\r\n".encode())
                sent = 0
                try:
                    with open(body_path, "rb") as f:
                        while sent < (size // 2 if cut else size):
                            chunk = f.read(256 << 10)
                            w.write(chunk)
                            await w.drain()
                            sent += len(chunk)
                except ConnectionError:
                    # The node answered (and closed) before the body was all sent: its answer
                    # is what the client would see.
                    pass
                if cut:
                    return None
                status, body, _ = await asyncio.wait_for(read_response(r), 120)
                return status, body, time.monotonic() - t0
            finally:
                w.close()

        async def main():
            # A complete first version of the file that the cut upload will aim at.
            first = await send("PUT", "/up/cut.bin", bodies[0][0])
            if first[0] not in (200, 201, 204):
                raise RuntimeError(f"the first PUT got {first[0]}: {first[1][:300]!r}")
            tasks = [send("PUT", f"/up/put{i}.bin", bodies[i][0]) for i in range(puts)]
            tasks += [send("POST", "/cgi-bin/sha.cgi", bodies[i][0]) for i in range(posts)]
            tasks.append(send("PUT", "/up/cut.bin", bodies[1][0], cut=True))
            return await asyncio.gather(*tasks, return_exceptions=True)

        rss_before = node.rss_kib()
        got = asyncio.run(main())
        time.sleep(1)
        print(f"large-bodies: {puts} PUT and {posts} POST bodies of {size >> 20} MiB at once, one PUT cut half-way")
        for i in range(puts):
            g = got[i]
            on_disk = os.path.join(node.dir, "docs", "up", f"put{i}.bin")
            ok = (not isinstance(g, BaseException) and g[0] in (200, 201, 204) and os.path.exists(on_disk) and
                  hashlib.sha256(open(on_disk, "rb").read()).hexdigest() == bodies[i][1])
            print(f"  PUT {i}: {g[0] if not isinstance(g, BaseException) else repr(g)}"
                  f"{f' in {g[2]:.1f} s' if not isinstance(g, BaseException) else ''}, on disk byte-exact: {ok}")
            if not ok:
                failures.append(f"PUT {i} did not land byte-exact ({g if isinstance(g, BaseException) else g[0]})")
        for i in range(posts):
            g = got[puts + i]
            ok = not isinstance(g, BaseException) and g[0] == 200 and g[1].decode().strip() == bodies[i][1]
            print(f"  POST {i}: {g[0] if not isinstance(g, BaseException) else repr(g)}"
                  f"{f' in {g[2]:.1f} s' if not isinstance(g, BaseException) else ''}, the script saw it byte-exact: {ok}")
            if not ok:
                failures.append(f"POST {i} did not reach the script byte-exact")
        cut = os.path.join(node.dir, "docs", "up", "cut.bin")
        if os.path.exists(cut):
            h = hashlib.sha256(open(cut, "rb").read()).hexdigest()
            state = "the first version, whole" if h == bodies[0][1] else f"another content ({os.path.getsize(cut)} bytes)"
        else:
            state = "absent"
        print(f"  after the cut upload the file is {state}")
        leftovers = [n for n in os.listdir(os.path.join(node.dir, "docs", "up")) if not n.endswith(".bin")]
        if leftovers:
            print(f"  other files left in the directory: {leftovers}")
        print(f"  node RSS before {rss_before}, after {node.rss_kib()}")
        if state.startswith("another"):
            failures.append(f"the cut upload left a partial file: {state}")
        if leftovers:
            failures.append(f"files left behind in the upload directory: {leftovers}")
    return failures


def rproxy_failover(build, short):
    """Keep-alive clients through a reverse-proxy group whose member is killed and later
    restarted: requests go to the backup member while it is away and back to it after the
    failback check; every reply comes whole from one back end (its body names the back end that
    its header names); only requests that the killed member was answering may fail."""
    seconds = 12 if short else 60
    conns = 16 if short else 128
    b0, b1 = free_port(), free_port()
    upstream = os.path.join(HERE, "..", "e2e", "stubs", "upstream.py")
    logs = tempfile.mkdtemp(prefix="ov-soak-up.")
    procs = {}

    def up(name, port):
        procs[name] = subprocess.Popen([sys.executable, upstream, str(port), os.path.join(logs, name + ".log"), name],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            with socket.socket() as t:
                if t.connect_ex(("127.0.0.1", port)) == 0:
                    return
            time.sleep(0.1)
        raise RuntimeError(f"back end {name} did not start")

    node = Node(build, kivs=2, sections=f"""
*REVERSE_PROXY_GROUP
grp         PathPrefix = "/p/",
            ServerPathPrefix = "/",
            LBBackup = "k1",
            FailbackCheckTime = 2

*REVERSE_PROXY
k0          ServerAddress = "127.0.0.1:{b0}", ReverseProxyGroupName = grp, ConnectTimeout = 2
k1          ServerAddress = "127.0.0.1:{b1}", ReverseProxyGroupName = grp, ConnectTimeout = 2
""")
    failures = []
    try:
        up("b0", b0)
        up("b1", b1)
        with booted(node):
            events = []  # (time, back end or failure kind)
            marks = {}

            async def client(stop_at):
                while time.monotonic() < stop_at:
                    try:
                        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", node.port), 5)
                    except (OSError, asyncio.TimeoutError):
                        events.append((time.monotonic(), "connect"))
                        await asyncio.sleep(0.05)
                        continue
                    try:
                        while time.monotonic() < stop_at:
                            w.write(b"GET /p/x HTTP/1.1\r\nHost: soak\r\n\r\n")
                            await w.drain()
                            head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 10)
                            lines = head.decode("latin-1").split("\r\n")
                            status = int(lines[0].split()[1])
                            fields = {k.strip().lower(): v.strip() for k, v in
                                      (l.split(":", 1) for l in lines[1:] if ":" in l)}
                            body = await r.readexactly(int(fields.get("content-length", "0")))
                            t = time.monotonic()
                            if status != 200:
                                events.append((t, f"status {status}"))
                            elif body.decode(errors="replace") != fields.get("x-upstream") or body not in (b"b0", b"b1"):
                                events.append((t, f"spliced: header {fields.get('x-upstream')!r}, body {body[:20]!r}"))
                            else:
                                events.append((t, body.decode()))
                            if fields.get("connection", "").lower() == "close":
                                break
                    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
                        events.append((time.monotonic(), type(e).__name__))
                    finally:
                        w.close()

            async def chaos(start):
                await asyncio.sleep(seconds / 3)
                marks["killed"] = time.monotonic()
                procs["b0"].kill()
                procs["b0"].wait()
                await asyncio.sleep(seconds / 3)
                # Marked before it starts: the failback check may take it back at once.
                marks["back"] = time.monotonic()
                await asyncio.to_thread(up, "b0", b0)

            async def main():
                start = time.monotonic()
                stop_at = start + seconds
                await asyncio.gather(chaos(start), *(client(stop_at) for _ in range(conns)))

            asyncio.run(main())
            k, back = marks["killed"], marks["back"]
            phases = {"before the kill": (0, k), "while b0 was away": (k, back), "after b0 came back": (back, 1e18)}
            print(f"rproxy-failover: {conns} keep-alive clients for {seconds} s; member b0 killed at {seconds / 3:.0f} s, "
                  f"restarted at {2 * seconds / 3:.0f} s (LBBackup b1, FailbackCheckTime 2)")
            tallies = {}
            for name, (a, b) in phases.items():
                t = {}
                for when, what in events:
                    if a <= when < b:
                        t[what] = t.get(what, 0) + 1
                tallies[name] = t
                print(f"  {name}: " + (", ".join(f"{x} {n}" for x, n in sorted(t.items())) or "nothing"))
            # When did b0 take requests again after its return?
            again = [when for when, what in events if what == "b0" and when >= back]
            print(f"  b0 served again {again[0] - back:.2f} s after its return" if again else "  b0 never served again")
            spliced = [what for _, what in events if what.startswith("spliced")]
            if spliced:
                failures.append(f"{len(spliced)} replies spliced or misnamed: {spliced[:3]}")
            if tallies["while b0 was away"].get("b1", 0) == 0:
                failures.append("the backup member served nothing while b0 was away")
            late_b0 = [when for when, what in events if what == "b0" and k + 1 < when < back]
            if late_b0:
                failures.append(f"{len(late_b0)} replies from b0 while it was away")
            if not again:
                failures.append("b0 served nothing after its return")
            # Failures are allowed only around the kill (requests b0 was answering).
            bad = [(when, what) for when, what in events
                   if what not in ("b0", "b1") and not (k - 0.5 <= when <= k + 3)]
            if bad:
                failures.append(f"{len(bad)} failed requests away from the kill: {sorted(set(w for _, w in bad))}")
    finally:
        for p in procs.values():
            p.kill()
            p.wait()
        shutil.rmtree(logs, ignore_errors=True)
    return failures


def full_disk(build, short):
    """The access log on a small file system that fills up under load: the node keeps serving
    every request, the manager's complaints about the full disk are counted, and records reach
    the log again once space returns. Needs root (it mounts a tmpfs); skipped otherwise."""
    seconds = 6 if short else 30
    conns = 8 if short else 64
    mnt = tempfile.mkdtemp(prefix="ov-soak-disk.")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mnt], capture_output=True).returncode != 0:
        print("full-disk: SKIPPED (cannot mount a tmpfs here)")
        os.rmdir(mnt)
        return SKIPPED
    failures = []
    alog = os.path.join(mnt, "access.log")
    node = Node(build, kivs=2, node_extra='\n            Logging = "acc",', sections=f"""
*LOGGING
acc         FileName = "{alog}",
            Format = "common"
""")
    try:
        with booted(node):
            filler = os.path.join(mnt, "filler")
            tallies = {}
            marks = {}

            async def phase(name, duration):
                stop_at = time.monotonic() + duration
                clients = [Client(node, ["/small.txt"], tallies.setdefault(name, {}), lambda: []) for _ in range(conns)]
                await asyncio.gather(*(c.run(stop_at) for c in clients))

            def fill():
                with open(filler, "wb") as f:
                    try:
                        while True:
                            f.write(b"\0" * 65536)
                            f.flush()
                    except OSError:
                        pass

            async def main():
                await phase("space left", seconds / 3)
                await asyncio.to_thread(fill)
                marks["full"] = os.path.getsize(alog) if os.path.exists(alog) else 0
                await phase("disk full", seconds / 3)
                os.unlink(filler)
                marks["freed"] = os.path.getsize(alog) if os.path.exists(alog) else 0
                await phase("space back", seconds / 3)
                # The manager writes its buffers out on its own schedule: give it a moment.
                for _ in range(50):
                    if os.path.exists(alog) and os.path.getsize(alog) > marks["freed"]:
                        break
                    await asyncio.sleep(0.2)

            asyncio.run(main())
            print(f"full-disk: {conns} keep-alive clients, the access log on a 2 MiB tmpfs filled up for a third of "
                  f"{seconds} s")
            for name in ("space left", "disk full", "space back"):
                t = Tally()
                for tally in tallies[name].values():
                    t.sent += tally.sent
                    t.ok += tally.ok
                    t.latencies += tally.latencies
                    for k2, v in tally.failed.items():
                        t.failed[k2] = t.failed.get(k2, 0) + v
                print(t.line(f"  {name}"))
                if t.failed or t.ok == 0:
                    failures.append(f"{name}: {t.failed or 'nothing served'}")
            end = os.path.getsize(alog) if os.path.exists(alog) else 0
            print(f"  access log: {marks['full']} bytes when the disk filled, {marks['freed']} when space returned, "
                  f"{end} at the end")
            # The manager reports a full disk on its console at every failed write, and once in the
            # system log until the access log writes again.
            # Under a fast load the log can fill the small disk again by itself after space returned.
            st = os.statvfs(mnt)
            fills = 2 if st.f_bavail * st.f_frsize < 64 * 1024 else 1
            said = node.log_count('MOX-00077')
            print(f"  manager lines about the full disk (MOX-00077) in the system log: {said} "
                  f"(the disk filled {fills} time{'s' if fills > 1 else ''})")
            if said != fills:
                failures.append(f"the full disk was said {said} times in the system log, not once per fill")
            if end <= marks["freed"]:
                failures.append("no access-log record after space returned")
    finally:
        subprocess.run(["umount", "-l", mnt], capture_output=True)
        shutil.rmtree(mnt, ignore_errors=True)
    return failures


# What a scenario returns when this machine cannot run it (a privilege is missing): reported as
# skipped, never as kept.
SKIPPED = None

SCENARIOS = {
    "kill-handler": lambda build, short: kill_process(build, short, "kiv"),
    "kill-listener": lambda build, short: kill_process(build, short, "pyl"),
    "kill-cgi": lambda build, short: kill_process(build, short, "cravel"),
    "slowloris": slowloris,
    "graceful": graceful,
    "flood": flood,
    "maxuser": maxuser,
    "large-bodies": large_bodies,
    "rproxy-failover": rproxy_failover,
    "full-disk": full_disk,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="the build tree holding the programs")
    ap.add_argument("--short", action="store_true", help="the short form CI runs")
    ap.add_argument("scenarios", nargs="+", choices=sorted(SCENARIOS))
    a = ap.parse_args()
    bad = 0
    skipped = []
    for name in a.scenarios:
        failures = SCENARIOS[name](os.path.abspath(a.build), a.short)
        if failures is SKIPPED:
            skipped.append(name)
            continue
        for f in failures:
            print(f"  BROKEN ({name}): {f}")
        bad += bool(failures)
    if skipped:
        print(f"skipped (not checked here): {' '.join(skipped)}")
    # 77 says "skipped" to a test runner: every scenario kept its promise, but some were not run.
    sys.exit(1 if bad else 77 if skipped else 0)


if __name__ == "__main__":
    main()
