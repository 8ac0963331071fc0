#!/usr/bin/env python3
"""Static-file benchmark: Orvane beside nginx, h2o and lighttpd on the same cores.

Orvane runs twice: `orvane` is the node with the compiled defaults a new user gets, `orvane-fast`
the same node with the recommended keys of docs/guide.md ("Running it fast"), read from the guide
itself; the benchmark's own ports, paths, handlers and worker threads stay as for every server.
Each Orvane row has its own ratio, always to the best of the peers. A kind
`orvane-fast-without-KEY[+KEY...]` runs the recommended keys less those named, to show what each
key costs; --per-handler adds, per Orvane handler, its connections, CPU seconds and bytes written
during each run, to show how evenly the handlers share a load.

Every server serves the same document tree (files of 612 B, 4 KB and 1 MB) on a loopback port,
pinned to the server cores, with access logs off; wrk runs on the other cores. Each file size is
loaded with HTTP/1.1 keep-alive (-c256) and with a connection per request (-c64). In each of three
rounds every server is up at once and each row runs on each server in turn (each round starting
one server later), so the servers of a row are measured seconds apart; the median is reported
with the ratio to the best peer of the row.
Memory, each server then alone: the proportional set size (shared pages counted once) of all of
its processes after its keep-alive runs, and the memory each idle keep-alive connection costs
(10,000 idle connections; --idle 0 skips it).
CPU us/req is the user and system time all of a server's processes used during a run, per request
answered: on shared cores, where req/s rises and falls with the neighbours' load, it shows what a
server spends. --sizes and --loads pick rows for a short run. With eight or more cores the servers
get four and wrk four; --server-cores N gives the servers N cores (and N workers) and wrk all the
others, one thread per core, for rows where four wrk cores saturate before the servers do. A server that
answers, but not with the files, is still measured: its rows show the non-2xx replies and no ratio.
The node is laid out, booted and stopped by scripts/lib/node-layout.bash, as scripts/run does.

Run through scripts/bench-http, which installs the peers and wrk and builds the Release tree.
"""

import argparse
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib"))
import guide_fragments  # noqa: E402  (the guide's configuration blocks, as its e2e test reads them)

SIZES = [("612B", 612), ("4KB", 4096), ("1MB", 1 << 20)]
LOADS = [("keep-alive", ["-c256"], []), ("close", ["-c64"], ["-H", "Connection: close"])]


# The two Orvane kinds; every other server is a peer, and only peers are the best of a row.
ORVANE_KINDS = ("orvane", "orvane-fast")
# orvane-fast-without-KEY[+KEY...]: the recommended keys less those named, to show what each costs.
FAST_WITHOUT = "orvane-fast-without-"
SERVERS_HELP = ("servers, comma-separated; orvane-fast-without-KEY[+KEY...] runs the recommended "
                "configuration without the keys named")


def is_orvane(name):
    return name in ORVANE_KINDS or name.startswith(FAST_WITHOUT)


def kind_of(kinds, name):
    """The server class of name in kinds ({name: class}), None for a name it lacks."""
    return kinds.get("orvane-fast" if name.startswith(FAST_WITHOUT) else name)


def server_args(name, build, sendfile_threshold=0):
    """The constructor arguments of server kind name beyond those all servers take."""
    if not is_orvane(name):
        return {}
    without = name[len(FAST_WITHOUT):].split("+") if name.startswith(FAST_WITHOUT) else []
    return {"build": build, "fast": name != "orvane", "without": without, "sendfile_threshold": sendfile_threshold}


SENDFILE_HELP = ("SendfileThreshold of both Orvane kinds (default 0: each kind's own, the compiled default's 0 "
                 "and the guide's recommended value)")
COUNT_HELP = ("counting mode: N requests a row (fewer for 1 MB and TLS handshakes) against one handler or worker "
              "of each server, one connection at a time; prints instructions, system calls, bytes copied and "
              "allocations per request instead of rates (bench/http/bench_count.py)")
PER_HANDLER_HELP = "also show, per Orvane handler, its mean number of connections during each run and its CPU seconds"


def best_peer(med, also=()):
    """The highest req/s of the peers among medians() of a row; names in also are no peers either."""
    return max((v[0] for n, v in med.items() if not is_orvane(n) and n not in also), default=0)


def write_files(where, sizes):
    """Files of random bytes in directory where, one per (name, size). Servers started as root
    serve as an unprivileged user: the directory and files are readable by all. The servers start
    as soon as the files are written, and a response cache takes a file modified in the last few
    seconds for one still being written and serves it uncached: dated a minute back, the files are
    settled for every server from its first request."""
    os.makedirs(where, exist_ok=True)
    os.chmod(where, 0o755)
    settled = time.time() - 60
    for name, size in sizes:
        path = os.path.join(where, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        os.chmod(path, 0o644)
        os.utime(path, (settled, settled))


# A node's socket paths (its work directory + "/path/moxd" and the like) must fit a sockaddr_un.
WORK_NAME_MAX = 40


def work_dir(top, name, rnd):
    """The work directory of server name's round rnd under top. A long name (orvane-fast-without-
    KEY+KEY+...) is cut and told apart by a digest of the whole, so that the node's socket paths
    under it stay within the 108 bytes a Unix socket address holds."""
    if len(name) > WORK_NAME_MAX:
        name = f"{name[:WORK_NAME_MAX - 9]}-{zlib.crc32(name.encode()):08x}"
    return os.path.join(top, f"{name}.{rnd}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cores(server_count=None):
    """Server and wrk cores, taken from the cores this process may run on (so a run under
    taskset stays off the cores it was kept from). server_count, when given, puts the servers on
    that many of them and the load tool on all the rest: a load tool that saturates its own cores
    first measures itself, so a comparison of the servers needs them to be the bottleneck."""
    allowed = sorted(os.sched_getaffinity(0))
    n = len(allowed)
    if server_count is not None:
        if not 0 < server_count < n:
            raise SystemExit(f"--server-cores {server_count}: needs 1 to {n - 1} of the {n} cores given")
        server, client = allowed[:server_count], allowed[server_count:]
        return (",".join(map(str, server)), ",".join(map(str, client)), server_count,
                f"servers on cores {server} ({server_count} workers each), the load tool on {client}")
    if n >= 8:
        return ",".join(map(str, allowed[:4])), ",".join(map(str, allowed[4:8])), 4, None
    half = max(1, n // 2)
    server = ",".join(map(str, allowed[:half]))
    client = ",".join(map(str, allowed[half:])) if n > 1 else server
    return server, client, half, f"only {n} cores: servers on {server}, wrk on {client}"


def descendants(pids):
    """The given processes and every process below them (from /proc)."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(d))
    out, todo = set(), list(pids)
    while todo:
        p = todo.pop()
        if p in out:
            continue
        out.add(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(pids):
    """User plus system time, in seconds, that the given processes have used so far (every thread,
    from /proc). The difference over a load run, divided by the requests answered, is the CPU a
    request costs: unlike req/s it holds still when the cores are shared with other guests."""
    ticks = 0
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{pid}/task/{t}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                ticks += int(fields[11]) + int(fields[12])
            except (OSError, IndexError, ValueError):
                continue
    return ticks / os.sysconf("SC_CLK_TCK")


def pids_named(pids, comm):
    """Those of pids whose process name is comm, sorted."""
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == comm:
                    out.append(pid)
        except OSError:
            continue
    return sorted(out)


def handler_pids(srv):
    """srv's handler processes (named kiv), sorted; none for a peer."""
    return pids_named(srv.pids(), "kiv")


def connections_of(pids, port):
    """How many established TCP connections on local port each of pids holds (ss -tnp)."""
    r = subprocess.run(["ss", "-tnpH", "state", "established", f"( sport = :{port} )"],
                       capture_output=True, text=True, timeout=30)
    count = dict.fromkeys(pids, 0)
    for line in r.stdout.splitlines():
        for pid in {int(p) for p in re.findall(r"pid=(\d+)", line)}:
            if pid in count:
                count[pid] += 1
    return [count[p] for p in pids]


def written(pid):
    """Bytes the process has written to descriptors so far (wchar of /proc/PID/io), 0 when it
    cannot be read: a handler's share of the small replies, which its CPU time, spent partly
    polling for the next request, does not show. What goes out by sendfile (large files, and
    cached replies in clear text) the count leaves out."""
    try:
        with open(f"/proc/{pid}/io") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("wchar:"))
    except (OSError, StopIteration, ValueError, IndexError):
        return 0


def spread(srv, port, seconds, run):
    """run()'s result and, per handler of srv, its mean count of connections on port (ss each
    second of the run but the first and last), the CPU seconds it used and the MB it wrote
    meanwhile: how evenly the handlers share a load, with a connection per request too. ([], [],
    []) for a peer."""
    pids = handler_pids(srv)
    before = [cpu_seconds([p]) for p in pids]
    wrote = [written(p) for p in pids]
    samples, done = [], threading.Event()

    def sample():
        # Seconds 1 .. seconds-1: the load tool's own start and end are no part of the load.
        for _ in range(max(1, seconds - 1)):
            if done.wait(1):
                return
            samples.append(connections_of(pids, port))

    sampler = threading.Thread(target=sample)
    if pids:
        sampler.start()
    try:
        r = run()
    finally:
        done.set()
        if pids:
            sampler.join()
    conns = [round(sum(c) / len(samples)) for c in zip(*samples)] if samples else []
    return (r, conns, [round(cpu_seconds([p]) - b, 1) for p, b in zip(pids, before)],
            [round((written(p) - w) / 1e6) for p, w in zip(pids, wrote)])


def round_order(names, rnd):
    """The servers in the order they take their turn in round rnd: each round starts one server
    later, so a machine that speeds up or slows down over the run does not favour whoever goes
    first in every round."""
    k = rnd % len(names) if names else 0
    return names[k:] + names[:k]


def measure_rounds(names, rounds, make, ready, rows, measure, skipped):
    """The rounds of a benchmark: {(name,) + row: [measure()'s result a round]}. In each round every
    server of names not yet in skipped is made (make(name, rnd)) and started (ready(srv, name, rnd):
    None, or why it cannot be measured), one after the other in the round's order; then each row is
    measured on every running server in turn before the next row; at the round's end each is
    stopped (all but one marked `shared`, which its benchmark keeps for every round). A row's
    servers are so measured seconds apart: on this kind of machine another guest's load moves every
    server's rate by a third for minutes at a time, which made ratios of servers run one whole block
    of rows after another move by more than the margins compared. A server that fails is reported
    in skipped and left out of the rounds that follow."""
    results = {}
    for rnd in range(rounds):
        running = {}
        try:
            for name in round_order(names, rnd):
                if name in skipped:
                    continue
                try:
                    srv = make(name, rnd)
                    running[name] = srv
                    why = ready(srv, name, rnd)
                except Exception as e:  # a server that cannot run here is reported, not fatal
                    why = str(e)[:200]
                if why:
                    skipped[name] = why
            for row in rows:
                for name in running:
                    if name in skipped:
                        continue
                    try:
                        results.setdefault((name,) + tuple(row), []).append(measure(running[name], name, row, rnd))
                    except Exception as e:
                        skipped[name] = str(e)[:200]
        finally:
            for srv in running.values():
                if not getattr(srv, "shared", False):
                    srv.stop()
    return results


def name_width(names):
    """The width of the server column for names."""
    return max([13] + [len(n) + 1 for n in names])


def print_spread(spreads, width):
    """The table of spread()'s figures, {(server, load, size): [(conns, cpu, MB) a round]}."""
    if not spreads:
        return
    print("\nper handler, each round: mean connections during the run, CPU seconds, MB written")
    for (name, load, size), rounds in spreads.items():
        cells = "  ".join(f"{'/'.join(map(str, c)) or '-'} cpu {'/'.join(map(str, u))} MB {'/'.join(map(str, w))}"
                          for c, u, w in rounds)
        print(f"{load:<14}{size:<6}{name:<{width}} {cells}")


def pss_kb(pid, parts=("Pss",)):
    """The process's proportional set size in KiB: each page it shares is divided among the
    processes that map it, so a sum over a server's processes counts shared memory once (a
    whole-RSS sum would count a shared segment once per process that maps it). parts names the
    smaps_rollup lines to add up (PSS_OWN for the memory a connection can add)."""
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in parts:
                    total += int(rest.split()[0])
    except (OSError, ValueError, IndexError):
        pass
    return total


# The part of the PSS a connection can make grow: anonymous and shared memory. The file-backed
# part (program and library pages) does not grow per connection, but moves by hundreds of bytes
# per connection between runs on a shared machine as other processes map the same libraries.
PSS_OWN = ("Pss_Anon", "Pss_Shmem")


class Server:
    name = "?"

    def __init__(self, work, root, port, server_cores, nproc):
        self.work, self.root, self.port = work, root, port
        self.cores, self.nproc = server_cores, nproc
        self.proc = None

    def pids(self):
        return descendants([self.proc.pid]) if self.proc and self.proc.poll() is None else set()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path}"

    # The counting mode's wrapper (valgrind) and environment (the allocation counter) of the server.
    count_wrap, count_env = [], {}

    def spawn(self, argv, **kw):
        # A session of its own: the whole server is stopped through its process group.
        with open(os.path.join(self.work, "out.log"), "w") as log:
            self.proc = subprocess.Popen(["taskset", "-c", self.cores] + self.count_wrap + argv, cwd=self.work,
                                         start_new_session=True, stdout=log, stderr=subprocess.STDOUT,
                                         env=dict(os.environ, **self.count_env), **kw)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait()


class Nginx(Server):
    name = "nginx"

    # The lines of the http block after access_log and sendfile; the HTTP/2 benchmark adds its own.
    def http_lines(self):
        return f"""  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 300;
  default_type application/octet-stream;
  server {{ listen 127.0.0.1:{self.port}; root {self.root};{self.server_extra()} }}
"""

    # More directives of the server block; the proxy benchmark's upstream adds one.
    def server_extra(self):
        return ""

    def start(self):
        conf = os.path.join(self.work, "nginx.conf")
        with open(conf, "w") as f:
            # Counting: one process (the worker's event loop without a master), so that callgrind's
            # control reaches it; a forked worker has no control channel.
            single = "master_process off;\n" if self.count_wrap else ""
            f.write(f"""{single}worker_processes {self.nproc};
worker_rlimit_nofile 40000;
pid {self.work}/nginx.pid;
error_log {self.work}/error.log;
events {{ worker_connections 20000; }}
http {{
  access_log off;
  sendfile on;
{self.http_lines()}}}
""")
        self.spawn(["nginx", "-c", conf, "-p", self.work, "-g", "daemon off;"])


# Counting: h2o started as root would run as nobody, and valgrind's control channel, made before
# the switch, is root's: the server stays the user that started it.
H2O_COUNTING = "user: root\n"


class H2o(Server):
    name = "h2o"

    def start(self):
        conf = os.path.join(self.work, "h2o.conf")
        with open(conf, "w") as f:
            f.write(f"""num-threads: {self.nproc}
{H2O_COUNTING if self.count_wrap else ""}max-connections: 20000
http1-request-timeout: 300
listen:
  host: 127.0.0.1
  port: {self.port}
error-log: {self.work}/error.log
hosts:
  default:
    paths:
{self.paths()}""")
        self.spawn(["h2o", "-c", conf])

    # The paths of the default host, indented for its "paths:" map; the proxy benchmark has its own.
    def paths(self):
        return f"""      /:
        file.dir: {self.root}
"""


class Lighttpd(Server):
    name = "lighttpd"

    def start(self):
        conf = os.path.join(self.work, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(f"""server.document-root = "{self.root}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.max-worker = {self.nproc}
server.max-fds = 40000
server.max-connections = 20000
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 300
server.errorlog = "{self.work}/error.log"
server.network-backend = "sendfile"
""")
        self.spawn(["lighttpd", "-D", "-f", conf])


# The node's run directory, boot and stop are those of scripts/run.
NODE_LAYOUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "lib",
                           "node-layout.bash")


GUIDE = os.path.join(os.path.dirname(NODE_LAYOUT), "..", "..", "docs", "guide.md")


def node_layout(fn, *args, timeout=180, env=None):
    """Runs one function of scripts/lib/node-layout.bash; its standard output, stripped. env adds
    to the environment (the counting mode's wrapper and allocation counter for a boot)."""
    r = subprocess.run(["bash", NODE_LAYOUT, fn] + [str(a) for a in args], capture_output=True, text=True,
                       timeout=timeout, env=dict(os.environ, **(env or {})))
    if r.returncode != 0 and fn not in ("halt",):
        raise RuntimeError(f"node-layout {fn} failed: {(r.stdout + r.stderr)[-1500:]}")
    return r.stdout.strip()


def subsection(name, keys):
    """One subsection of a configuration: its name, then one keyword a line, commas between."""
    return f"{name:<12}" + ",\n            ".join(f"{k} = {v}" for k, v in keys) + "\n"


def recommended(own, without=()):
    """The keys of the guide's recommended configuration for the sections of own ({kind: [(key,
    value)]}), each added to its section unless own names it already (gramc refuses a keyword
    given twice, and the benchmark's ports, paths, handlers and threads are the same for every
    server) or without names it. own is completed in place."""
    fast = guide_fragments.fast_keys(GUIDE)
    if set(fast) - set(own):
        raise RuntimeError(f"the guide's recommended configuration has sections {sorted(set(fast) - set(own))}, "
                           f"the benchmark places only {sorted(own)}")
    left = {k.lower() for k in without}
    unknown = left - {k.lower() for keys in fast.values() for k, _ in keys}
    if unknown:
        raise RuntimeError(f"{sorted(unknown)}: not keys of the guide's recommended configuration")
    for kind, keys in fast.items():
        named = {k.lower() for k, _ in own[kind]} | left
        own[kind] += [(k, v) for k, v in keys if k.lower() not in named]


class Orvane(Server):
    name = "orvane"

    def __init__(self, *a, build, maxuser=40000, fast=False, without=(), sendfile_threshold=0):
        super().__init__(*a)
        self.without = without  # recommended keys left out
        self.build = build
        self.sendfile_threshold = sendfile_threshold  # 0: the kind's own (the fast kind takes the guide's)
        self.maxuser = maxuser  # 0: the compiler's default
        self.fast = fast  # the guide's recommended keys on top of the compiled defaults

    def start(self):
        d = self.work
        node_layout("layout", d, self.build)
        key = node_layout("free_key")
        host = socket.gethostname().split(".")[0]
        node = [("NodeName", f'"{host}"'), ("OrvaneDir", f'"{d}"'), ("DocRoot", f'"{self.root}"'),
                ("AppDir", f'"{d}/appbin"'), ("PathDir", f'"{d}/path"'), ("ShmKey", key), ("Kiv", self.nproc)]
        node += [("MaxUser", self.maxuser)] if self.maxuser else []
        node += [("Listen", f'"127.0.0.1:{self.listen_port()}"')] + self.node_keys()
        node += [("KeepAlive", "Y"), ("KeepAliveTimeout", 300), ("TimeOut", 300)]
        own = {"NODE": node, "KIV_THREAD": [("WorkerThreads", 2)]}
        if self.sendfile_threshold > 0:
            own["KIV_THREAD"].append(("SendfileThreshold", self.sendfile_threshold))
        if self.fast:
            recommended(own, self.without)
        with open(os.path.join(d, "config", "orvane.m"), "w") as f:
            f.write(f"""*DOMAIN
bench       DomainID = 0

*NODE
{subsection("node1", own["NODE"])}
*KIV_THREAD
{subsection("node1", own["KIV_THREAD"])}{self.sections()}""")
        try:
            node_layout("compile", d)
        except RuntimeError:
            raise RuntimeError("gramc failed: " + open(os.path.join(d, "log", "gramc.out")).read()[-1500:])
        env = dict(self.count_env)
        if self.count_wrap:
            # Under valgrind every program of the node starts many times slower.
            env.update(OV_BOOT_WRAP=" ".join(self.count_wrap), OV_BOOT_SECONDS="600")
        try:
            node_layout("boot", d, self.cores, env=env, timeout=900)
        except RuntimeError:
            raise RuntimeError("stenk failed: " + node_layout("syslog_tail", d, 20))

    # What a variant of the node adds: the node's own port, NODE keys ([(key, value as written)]),
    # and whole sections.
    def listen_port(self):
        return self.port

    def node_keys(self):
        return []

    def sections(self):
        return ""

    def pids(self):
        return {int(p) for p in node_layout("pids", self.work).split()}

    def stop(self):
        node_layout("halt", self.work)


def check(server, path):
    """(status, body length) of a GET with curl, None when nothing answers."""
    r = subprocess.run(["curl", "-s", "-m", "5", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                        server.url(path)], capture_output=True, text=True)
    status, length = (r.stdout.split() + ["0", "0"])[:2]
    return (int(status), int(length)) if r.returncode == 0 and status != "000" else None


def wait_up(server, path, limit=30):
    """The first answer of a server that has just started, None when none came within the limit."""
    deadline = time.time() + limit
    while time.time() < deadline:
        got = check(server, path)
        if got:
            return got
        time.sleep(0.3)
    return None


def wrk_threads(client_cores):
    """wrk's threads: four, or one per load core when it was given more."""
    return max(4, len(client_cores.split(",")))


def wrk(client_cores, url, args, headers, seconds, raw):
    cmd = (["taskset", "-c", client_cores, "wrk", f"-t{wrk_threads(client_cores)}", "-d", f"{seconds}s", "--latency"]
           + args + headers + [url])
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    raw.write(f"$ {' '.join(cmd)}\n{out}\n")
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)) if "Requests/sec" in out else 0.0
    m = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", out)
    mb = 0.0
    if m:
        mb = float(m.group(1)) * {"B": 1 / 1048576, "KB": 1 / 1024, "MB": 1, "GB": 1024}.get(m.group(2), 1)
    errs = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    non2xx = int(re.search(r"Non-2xx or 3xx responses: (\d+)", out).group(1)) if "Non-2xx" in out else 0
    # The 99th percentile of --latency, in milliseconds (0 when wrk printed none).
    p = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    p99 = float(p.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[p.group(2)] if p else 0.0
    return rps, mb, errs, non2xx, p99


def listener_pids(pids):
    """Those of pids that are an Orvane node's listener: with ReusePortFlag = N it accepts every
    connection and hands it to a handler, a cost no peer has, so it is shown apart."""
    return set(pids_named(pids, "pyl"))


def wrk_with_cpu(srv, client_cores, url, args, headers, seconds, raw):
    """wrk()'s figures and, last, the CPU microseconds per request that all of srv's processes spent
    meanwhile and the part of it the listener spent (0 when nothing was answered)."""
    pids = srv.pids()
    listener = listener_pids(pids)
    cpu, lcpu = cpu_seconds(pids), cpu_seconds(listener)
    r = wrk(client_cores, url, args, headers, seconds, raw)
    cpu, lcpu = cpu_seconds(pids) - cpu, cpu_seconds(listener) - lcpu
    per = 1e6 / (r[0] * seconds) if r[0] > 0 else 0.0
    return r + (cpu * per, lcpu * per)


def arguments(servers, out_help):
    """The options the benchmarks share; parse() reads them."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="Release build tree of Orvane")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--out", default=None, help=out_help)
    ap.add_argument("--servers", default=servers, help=SERVERS_HELP)
    ap.add_argument("--per-handler", action="store_true", help=PER_HANDLER_HELP)
    ap.add_argument("--quick", action="store_true", help="a smoke run: 1 s, 1 round")
    ap.add_argument("--sendfile-threshold", type=int, default=0, help=SENDFILE_HELP)
    ap.add_argument("--count", type=int, default=0, metavar="N", help=COUNT_HELP)
    return ap


def parse(ap):
    """The options, --quick applied; the open-file limit raised for the many client connections."""
    a = ap.parse_args()
    # The servers run in their own working directories: a relative tree would name nothing there.
    a.build = os.path.abspath(a.build)
    if a.quick:
        a.seconds, a.rounds = 1, 1
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return a


def medians(results, names, load, size, fields):
    """Per server of names measured on (load, size): the median of each of the first fields results."""
    return {n: tuple(statistics.median(r[i] for r in results[(n, load, size)]) for i in range(fields))
            for n in names if (n, load, size) in results}


def close_out(skipped, notes, raw, root, what_notes="curl check"):
    """Prints the servers skipped and the notes on the others, the raw output's place; removes root."""
    for n, why in skipped.items():
        print(f"{n}: skipped: {why}")
    for n, what in notes.items():
        print(f"{n}: {what_notes}: {what}")
    print(f"\nraw output: {raw.name}")
    raw.close()
    shutil.rmtree(root, ignore_errors=True)


def idle_memory(server, count):
    """Memory (anonymous and shared Pss) a server spends per idle keep-alive connection, in bytes."""
    before = sum(pss_kb(p, PSS_OWN) for p in server.pids())
    socks = []
    req = b"GET /612B HTTP/1.1\r\nHost: bench\r\n\r\n"
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            s.sendall(req)
            socks.append(s)
        # Each connection has had one reply: it is now an idle keep-alive connection.
        for s in socks:
            s.recv(65536)
        time.sleep(1)
        after = sum(pss_kb(p, PSS_OWN) for p in server.pids())
    except OSError as e:
        return None, f"{len(socks)} connections, then {e}"
    finally:
        for s in socks:
            s.close()
    return (after - before) * 1024 / count, None


def count_http(a, names, kinds, top, root, rows):
    """The counting mode of this benchmark (bench_count.py): one handler or worker a server."""
    import bench_count

    server_cores = cores(1)[0]
    size_of = dict(SIZES)

    def make(name, kind):
        work = work_dir(top, name, f"count-{kind}")
        os.makedirs(work)
        return kind_of(kinds, name)(work, root, free_port(), server_cores, 1,
                                    **server_args(name, a.build, a.sendfile_threshold))

    def ready(srv, name, kind):
        srv.start()
        return None if wait_up(srv, SIZES[0][0], limit=300) else "does not answer HTTP"

    def client_of(srv, row):
        load, size = row
        n = bench_count.requests_for(a.count, size_of[size], load == "close", False)
        if load == "close":
            return bench_count.close_client("127.0.0.1", srv.port, size), n
        return bench_count.h2load_client(srv.url(size), ["--h1", "-m1"]), n

    results, skipped = bench_count.count_rows(names, make, ready, rows, client_of, a.count, top)
    bench_count.print_counts(results, names, rows, is_orvane, skipped)
    shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="Release build tree of Orvane")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--out", default=None, help="directory for the raw wrk output")
    ap.add_argument("--servers", default="orvane,orvane-fast,nginx,h2o,lighttpd", help=SERVERS_HELP)
    ap.add_argument("--per-handler", action="store_true", help=PER_HANDLER_HELP)
    ap.add_argument("--quick", action="store_true",
                    help="a smoke run that only shows the harness works: 1 s, 1 round, 200 idle connections")
    ap.add_argument("--sizes", default=",".join(n for n, _ in SIZES),
                    help="the file sizes to load, comma-separated (default all)")
    ap.add_argument("--loads", default=",".join(n for n, _, _ in LOADS),
                    help="the loads to run, comma-separated (default all); memory is measured with keep-alive")
    ap.add_argument("--server-cores", type=int, default=None,
                    help="put the servers (and as many workers) on this many of the cores given and wrk on "
                         "the rest (default: four and four)")
    ap.add_argument("--sendfile-threshold", type=int, default=0, help=SENDFILE_HELP)
    ap.add_argument("--count", type=int, default=0, metavar="N", help=COUNT_HELP)
    a = ap.parse_args()
    sizes = [(n, size) for n, size in SIZES if n in a.sizes.split(",")]
    loads = [row for row in LOADS if row[0] in a.loads.split(",")]
    if not sizes or not loads:
        ap.error(f"--sizes names some of {[n for n, _ in SIZES]}, --loads some of {[n for n, _, _ in LOADS]}")
    # The servers run in their own working directories: a relative tree would name nothing there.
    a.build = os.path.abspath(a.build)
    if a.quick:
        a.seconds, a.rounds, a.idle = 1, 1, 200

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server_cores, client_cores, nproc, note = cores(a.server_cores)
    if note:
        print(note)
    top = tempfile.mkdtemp(prefix="ov-bench.")
    os.chmod(top, 0o755)
    root = os.path.join(top, "docs")
    write_files(root, SIZES)
    out_dir = a.out or os.path.join(top, "raw")
    os.makedirs(out_dir, exist_ok=True)
    raw = open(os.path.join(out_dir, "wrk.txt"), "w")

    kinds = {"nginx": Nginx, "h2o": H2o, "lighttpd": Lighttpd, "orvane": Orvane, "orvane-fast": Orvane}
    names = [n for n in a.servers.split(",") if kind_of(kinds, n)]
    width = name_width(names)
    spreads = {}  # (server, load, size) -> list of per-handler (connections, CPU seconds), with --per-handler
    memory, skipped, wrong = {}, {}, {}

    def make(name, rnd):
        work = work_dir(top, name, rnd)
        os.makedirs(work)
        return kind_of(kinds, name)(work, root, free_port(), server_cores, nproc,
                                    **server_args(name, a.build, a.sendfile_threshold))

    def ready(srv, name, rnd):
        srv.start()
        if wait_up(srv, SIZES[0][0]) is None:
            return "does not answer HTTP"
        # A server that answers but not with the files is still measured, so its row shows the
        # errors and non-2xx replies; the check says what it answered.
        for n, size in SIZES:
            got = check(srv, n)
            if got != (200, size) and rnd == 0:
                wrong.setdefault(name, []).append(f"/{n} answered {got} instead of (200, {size})")
        return None

    load_args = {ld: (args, headers) for ld, args, headers in loads}

    def load_once(srv, row):
        load, size = row
        args, headers = load_args[load]
        return wrk_with_cpu(srv, client_cores, srv.url(size), args, headers, a.seconds, raw)

    def measure(srv, name, row, rnd):
        load, size = row

        def run():
            return load_once(srv, row)
        if a.per_handler and is_orvane(name):
            r, *share = spread(srv, srv.port, a.seconds, run)
            spreads.setdefault((name, load, size), []).append(share)
            return r
        return run()

    rows = [(ld, sz) for ld, _, _ in loads for sz, _ in sizes]
    if a.count:
        count_http(a, names, kinds, top, root, rows)
        return
    results = measure_rounds(names, a.rounds, make, ready, rows, measure, skipped)  # (server, load, size) -> rounds

    # Memory, each server alone after its keep-alive rows: with other servers up, the pages it shares
    # with them (the C library, the TLS library) would be divided among them all.
    keep = [(ld, sz) for ld, sz in rows if ld == "keep-alive"]
    if keep:
        def memory_of(srv, name, row, rnd):
            load_once(srv, row)  # the keep-alive load again, its figures not kept
            if row == keep[-1]:
                pss = sum(pss_kb(p) for p in srv.pids())
                per, err = idle_memory(srv, a.idle) if a.idle > 0 else (None, "not measured")
                memory[name] = (pss, per, err)
        for name in names:
            measure_rounds([name], 1, lambda n, _r: make(n, "memory"), ready, keep, memory_of, skipped)

    print(f"\nservers on cores {server_cores} ({nproc} workers each), wrk -t{wrk_threads(client_cores)} on cores {client_cores}; "
          f"{a.rounds} rounds of {a.seconds} s, median")
    # CPU us/req: user and system time of all the server's processes during the run, per request.
    print(f"{'load':<11}{'size':<6}{'server':<{width}}{'req/s':>11}{'MB/s':>9}{'errors':>8}{'non-2xx':>9}{'ratio':>7}"
          f"{'CPU us/req':>12}")
    for load, _, _ in loads:
        for size, _ in sizes:
            med = medians(results, names, load, size, 4)
            cpu = {n: statistics.median(r[5] for r in results[(n, load, size)]) for n in med}
            best = best_peer(med)
            for name, (rps, mb, errs, non2xx) in med.items():
                # Requests answered with errors are no measure of serving files: no ratio for them.
                ratio = f"{rps / best:.2f}" if best and not non2xx else "-"
                print(f"{load:<11}{size:<6}{name:<{width}}{rps:>11.0f}{mb:>9.1f}{errs:>8.0f}{non2xx:>9.0f}{ratio:>7}"
                      f"{cpu[name]:>12.2f}")
    print_spread(spreads, width)
    print(f"\n{'server':<{width}}{'PSS after keep-alive (MiB)':>32}{'bytes per idle connection':>28}")
    for name, (pss, per, err) in memory.items():
        per_text = f"{per:.0f}" if per is not None else f"n/a ({err})"
        print(f"{name:<{width}}{pss / 1024:>32.1f}{per_text:>28}")
    close_out(skipped, {n: "; ".join(what) for n, what in wrong.items()}, raw, root, "does not serve the files yet")


if __name__ == "__main__":
    main()
