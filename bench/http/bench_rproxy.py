#!/usr/bin/env python3
"""Reverse-proxy benchmark: Orvane beside nginx and h2o in front of one shared upstream.

One upstream serves every proxy: nginx with 2 workers and logs off, serving files of 612 B, 4 KB
and 64 KB under /b/, pinned to cores of its own. On the proxy cores: Orvane (4 handlers
booted with stenk, a REVERSE_PROXY route keeping pooled upstream connections), nginx proxy_pass
(4 workers, a keepalive upstream over HTTP/1.1, buffers large enough that 64 KB never goes to a
temporary file) and h2o proxy.reverse.url (4 threads); wrk on the remaining cores. Each proxy is
first checked with curl: status and length of every file, and the X-Forwarded-For the upstream
received (the upstream echoes it at /b/xff). Loads per size: client keep-alive (wrk -t4 -c256)
and a connection per request (-c64, Connection: close), plus the upstream alone as a baseline
row. In each of three rounds every server is up at once and each row runs on
each server in turn (each round starting one server later), median; the ratio
is to the best peer of the row (nginx or h2o, never the upstream alone). Orvane runs as `orvane` (compiled defaults) and as `orvane-fast`
(the guide's recommended keys on top, as in the HTTP/1 benchmark), both with the same route.

Run through scripts/bench-rproxy, which installs wrk and the peers and builds the Release tree.
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_http as b1  # noqa: E402  (servers, node layout, free ports, wrk and its parsing)

SIZES = [("612B", 612), ("4KB", 4096), ("64KB", 65536)]
PREFIX = "b"  # every proxy forwards /b/... to the upstream's /b/...


def cores(proxy_cores=None):
    """(proxy cores, upstream cores, wrk cores, proxy workers, note when the machine is small), taken
    from the cores this process may run on, so a run under taskset stays off the cores it was kept from.
    proxy_cores N gives the proxies the first N cores and N workers, the upstream the next core and
    wrk the rest: on a small machine wrk then has cores enough to keep the proxies busy, so the rows
    measure the proxies rather than the load tool."""
    allowed = sorted(os.sched_getaffinity(0))
    n = len(allowed)

    def span(c):
        return ",".join(map(str, c))

    if proxy_cores is not None:
        if not 1 <= proxy_cores <= n - 2:
            sys.exit(f"--proxy-cores {proxy_cores}: {n} cores leave room for 1 to {n - 2} (the upstream and wrk "
                     f"need one core each at least)")
        p, up, cl = allowed[:proxy_cores], allowed[proxy_cores:proxy_cores + 1], allowed[proxy_cores + 1:]
        return span(p), span(up), span(cl), proxy_cores, (f"proxies on {span(p)} ({proxy_cores} workers), "
                                                          f"upstream on {span(up)}, wrk on {span(cl)}")
    if n >= 8:
        return span(allowed[:4]), span(allowed[4:6]), span(allowed[6:]), 4, None
    # Fewer than 8: the proxies take half, the upstream and wrk share the other half.
    half = max(1, n // 2)
    rest = allowed[half:] or allowed[:1]
    up = rest[: max(1, len(rest) // 2)]
    cl = rest[len(up):] or up
    note = (f"only {n} cores: proxies on {span(allowed[:half])} ({half} workers), upstream on {span(up)}, "
            f"wrk on {span(cl)}" + (" (shared with the upstream)" if cl is up else ""))
    return span(allowed[:half]), span(up), span(cl), half, note


class Upstream(b1.Nginx):
    name = "upstream"

    # The upstream answers /b/xff with the X-Forwarded-For it received, for the proxies' check.
    def server_extra(self):
        return f"""
    location = /{PREFIX}/xff {{ default_type text/plain; return 200 "$http_x_forwarded_for\\n"; }}"""


class Proxy:
    """A proxy in front of the upstream at `upstream_port`."""

    def aim(self, upstream_port):
        self.up = upstream_port


class NginxProxy(Proxy, b1.Nginx):
    def http_lines(self):
        return f"""  keepalive_requests 1000000;
  keepalive_timeout 300;
  upstream up {{ server 127.0.0.1:{self.up}; keepalive 256; keepalive_requests 1000000; }}
  server {{
    listen 127.0.0.1:{self.port};
    location /{PREFIX}/ {{
      proxy_pass http://up;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_buffer_size 8k;
      proxy_buffers 32 4k;
    }}
  }}
"""


class H2oProxy(Proxy, b1.H2o):
    def paths(self):
        return f"""      /{PREFIX}:
        proxy.reverse.url: http://127.0.0.1:{self.up}/{PREFIX}
"""


class OrvaneProxy(Proxy, b1.Orvane):
    def sections(self):
        # Idle upstream connections stay pooled for the whole run; no limit on open ones.
        return f"""
*REVERSE_PROXY
up          PathPrefix = "/{PREFIX}",
            ServerPathPrefix = "/{PREFIX}",
            ServerAddress = "127.0.0.1:{self.up}",
            MinPersistentServerConnections = 16,
            MaxPersistentServerConnections = 0,
            PersistentServerCheckUrl = "/{PREFIX}/{SIZES[0][0]}",
            PersistentServerCheckTime = 300,
            PersistentServerTimeout = 300
"""


KINDS = {"orvane": OrvaneProxy, "orvane-fast": OrvaneProxy, "nginx": NginxProxy, "h2o": H2oProxy}


def curl_check(srv):
    """What is wrong with the proxy's answers (files and X-Forwarded-For), None when nothing."""
    bad = []
    for n, size in SIZES:
        got = b1.check(srv, f"{PREFIX}/{n}")
        if got != (200, size):
            bad.append(f"/{PREFIX}/{n} answered {got} instead of (200, {size})")
    r = subprocess.run(["curl", "-s", "-m", "5", srv.url(f"{PREFIX}/xff")], capture_output=True, text=True)
    if "127.0.0.1" not in r.stdout.split(", ")[-1]:
        bad.append(f"the upstream saw X-Forwarded-For '{r.stdout.strip()}'")
    return "; ".join(bad) or None


def server_names(servers):
    """The names of servers (comma-separated) this benchmark runs, in their order: the proxy kinds,
    orvane-fast-without-KEY[+KEY...] among them, and "upstream" for the baseline row."""
    return [n for n in servers.split(",") if n == "upstream" or b1.kind_of(KINDS, n)]


def count_proxies(a, names, top, root, rows, upstream):
    """The counting mode of this benchmark (bench_count.py): one handler or worker a proxy, in
    front of the same upstream, which is not counted."""
    import bench_count

    proxy_cores = b1.cores(1)[0]

    def make(name, kind):
        work = b1.work_dir(top, name, f"count-{kind}")
        os.makedirs(work)
        srv = b1.kind_of(KINDS, name)(work, root, b1.free_port(), proxy_cores, 1, **b1.server_args(name, a.build))
        srv.aim(upstream.port)
        return srv

    def ready(srv, name, kind):
        srv.start()
        return None if b1.wait_up(srv, f"{PREFIX}/{SIZES[0][0]}", limit=300) else "does not answer HTTP"

    def client_of(srv, row):
        load, size = row
        n = bench_count.requests_for(a.count, dict(SIZES)[size], load == "close", False)
        if load == "close":
            return bench_count.close_client("127.0.0.1", srv.port, f"{PREFIX}/{size}"), n
        return bench_count.h2load_client(srv.url(f"{PREFIX}/{size}"), ["--h1", "-m1"]), n

    results, skipped = bench_count.count_rows(names, make, ready, rows, client_of, a.count, top)
    bench_count.print_counts(results, names, rows, b1.is_orvane, skipped)


def main():
    # "upstream" in --servers is the baseline row: the upstream alone, without a proxy.
    ap = b1.arguments("upstream,orvane,orvane-fast,nginx,h2o", "directory for the raw wrk output")
    ap.add_argument("--proxy-cores", type=int, default=None,
                    help="cores (and workers) of each proxy; the upstream takes the next core, wrk the rest")
    ap.add_argument("--sizes", default=",".join(n for n, _ in SIZES),
                    help="the file sizes to load, comma-separated (default all)")
    ap.add_argument("--loads", default=",".join(n for n, _, _ in b1.LOADS),
                    help="the loads to run, comma-separated (default all)")
    a = b1.parse(ap)
    sizes = [(n, size) for n, size in SIZES if n in a.sizes.split(",")]
    loads = [row for row in b1.LOADS if row[0] in a.loads.split(",")]
    if not sizes or not loads:
        ap.error(f"--sizes names some of {[n for n, _ in SIZES]}, --loads some of {[n for n, _, _ in b1.LOADS]}")
    proxy_cores, upstream_cores, client_cores, nproc, note = cores(a.proxy_cores)
    print(note or f"proxies on cores {proxy_cores}, upstream on {upstream_cores}, wrk on {client_cores}")
    top = tempfile.mkdtemp(prefix="ov-bench-rproxy.")
    # Servers started as root serve as an unprivileged user: the tree must be readable by all.
    os.chmod(top, 0o755)
    root = os.path.join(top, "docs")
    os.makedirs(root, mode=0o755)
    os.chmod(root, 0o755)
    b1.write_files(os.path.join(root, PREFIX), SIZES)
    out_dir = a.out or os.path.join(top, "raw")
    os.makedirs(out_dir, exist_ok=True)
    raw = open(os.path.join(out_dir, "wrk.txt"), "w")

    kinds = KINDS
    names = server_names(a.servers)
    skipped, wrong = {}, {}
    upstream_work = os.path.join(top, "upstream")
    os.makedirs(upstream_work)
    upstream = Upstream(upstream_work, root, b1.free_port(), upstream_cores, 2)
    upstream.shared = True  # up for every round; the row "upstream" measures it alone

    def make(name, rnd):
        if name == "upstream":
            return upstream
        work = b1.work_dir(top, name, rnd)
        os.makedirs(work)
        srv = b1.kind_of(kinds, name)(work, root, b1.free_port(), proxy_cores, nproc, **b1.server_args(name, a.build))
        srv.aim(upstream.port)
        return srv

    def ready(srv, name, rnd):
        if srv is upstream:
            return None
        srv.start()
        if b1.wait_up(srv, f"{PREFIX}/{SIZES[0][0]}") is None:
            return "does not answer HTTP"
        # A proxy that answers wrongly is still measured: its rows show the errors.
        bad = curl_check(srv) if rnd == 0 else None
        if bad:
            wrong[name] = bad
        return None

    load_of = {ld: (args, headers) for ld, args, headers in loads}

    def measure(srv, name, row, rnd):
        load, size = row
        args, headers = load_of[load]
        return b1.wrk_with_cpu(srv, client_cores, srv.url(f"{PREFIX}/{size}"), args, headers, a.seconds, raw)

    try:
        upstream.start()
        if b1.wait_up(upstream, f"{PREFIX}/{SIZES[0][0]}") is None:
            with open(os.path.join(upstream_work, "out.log")) as f:
                sys.exit(f"the upstream nginx does not answer: {f.read()[-800:]}")
        rows = [(load, size) for load, _, _ in loads for size, _ in sizes]
        if a.count:
            count_proxies(a, [n for n in names if n != "upstream"], top, root, rows, upstream)
            return
        results = b1.measure_rounds(names, a.rounds, make, ready, rows, measure, skipped)
    finally:
        upstream.stop()

    print(f"\nproxies on cores {proxy_cores} ({nproc} workers each), upstream nginx (2 workers) on {upstream_cores}, "
          f"wrk -t4 on {client_cores}; {a.rounds} rounds of {a.seconds} s, median; "
          f"upstream = the upstream alone, no proxy")
    # CPU us/req: user and system time of all the server's processes during the run, per request (an
    # Orvane node's listener included, which hands each new connection to a handler); listener: the
    # listener's part of it.
    print(f"{'load':<11}{'size':<6}{'server':<13}{'req/s':>11}{'MB/s':>9}{'p99':>10}{'errors':>8}{'non-2xx':>9}"
          f"{'ratio':>7}{'CPU us/req':>12}{'listener':>10}")
    for load, _, _ in loads:
        for size, _ in sizes:
            med = b1.medians(results, names, load, size, 7)
            best = b1.best_peer(med, also=("upstream",))
            for name, (rps, mb, errs, non2xx, p99, cpu, lcpu) in med.items():
                # Requests answered with errors are no measure of proxying: no ratio for them.
                ratio = f"{rps / best:.2f}" if best and not non2xx and name != "upstream" else "-"
                p99_text = f"{p99:.2f}ms"
                print(f"{load:<11}{size:<6}{name:<13}{rps:>11.0f}{mb:>9.1f}{p99_text:>10}{errs:>8.0f}"
                      f"{non2xx:>9.0f}{ratio:>7}{cpu:>12.2f}{lcpu:>10.2f}")
    b1.close_out(skipped, wrong, raw, root)


if __name__ == "__main__":
    main()
