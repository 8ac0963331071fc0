#!/usr/bin/env python3
"""HTTP/2 and TLS benchmark: Orvane beside nginx and h2o on the same cores.

Each server serves the same files (612 B, 4 KB, 1 MB) on a clear-text port and a TLS port (one
ECDSA P-256 certificate made here, TLS 1.3), HTTP/2 on both, logs off, pinned to the server
cores; h2load and wrk run on the other cores. Every file is first fetched with curl over h2c,
HTTP/1.1 over TLS and h2 over TLS. Loads: h2c (h2load -c64, -m1, -m10 and -m100), TLS HTTP/1.1 with
keep-alive (wrk -t4 -c256) and with a connection per request (-c64, Connection: close), h2 over
TLS (-m1, -m10, -m100). In each of three rounds every server is up at once and each row runs on
each server in turn (each round starting one server later), median;
the ratio is to the best peer of the row. --sizes and --loads pick rows for a short run.
Orvane runs as `orvane` (compiled defaults) and as `orvane-fast` (the guide's recommended keys on
top, as in the HTTP/1 benchmark), both with the TLS keys and hosts below.

Run through scripts/bench-http2, which installs the clients and peers and builds the Release tree.
"""

import os
import re
import resource
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_http as b1  # noqa: E402  (the servers, cores, node layout and wrk of the HTTP/1 benchmark)

SIZES = b1.SIZES
LOADS = [  # (name, tool, TLS, arguments)
    ("h2c -m1", "h2load", False, ["-c64", "-m1"]),
    ("h2c -m10", "h2load", False, ["-c64", "-m10"]),
    ("h2c -m100", "h2load", False, ["-c64", "-m100"]),
    ("tls h1 keep", "wrk", True, (["-c256"], [])),
    ("tls h1 close", "wrk", True, (["-c64"], ["-H", "Connection: close"])),
    ("h2 -m1", "h2load", True, ["-c64", "-m1"]),
    ("h2 -m10", "h2load", True, ["-c64", "-m10"]),
    ("h2 -m100", "h2load", True, ["-c64", "-m100"]),
]


def certificate(top):
    key, crt = os.path.join(top, "key.pem"), os.path.join(top, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=bench", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    os.chmod(key, 0o644)
    return key, crt


class Two:
    """A server with a second, TLS port."""

    def setup(self, key, crt):
        self.key, self.crt, self.tls_port = key, crt, b1.free_port()

    def url_of(self, path, tls):
        return f"https://127.0.0.1:{self.tls_port}/{path}" if tls else self.url(path)


class Nginx(Two, b1.Nginx):
    def http_lines(self):
        return f"""  keepalive_requests 1000000;
  keepalive_timeout 300;
  http2_max_requests 1000000;
  default_type application/octet-stream;
  server {{ listen 127.0.0.1:{self.port} http2; root {self.root}; }}
  server {{ listen 127.0.0.1:{self.tls_port} ssl http2; root {self.root};
           ssl_certificate {self.crt}; ssl_certificate_key {self.key}; ssl_protocols TLSv1.3; }}
"""


class H2o(Two, b1.H2o):
    def start(self):
        conf = os.path.join(self.work, "h2o.conf")
        with open(conf, "w") as f:
            f.write(f"""num-threads: {self.nproc}
{b1.H2O_COUNTING if self.count_wrap else ""}max-connections: 20000
error-log: {self.work}/error.log
listen:
  host: 127.0.0.1
  port: {self.port}
listen:
  host: 127.0.0.1
  port: {self.tls_port}
  ssl:
    certificate-file: {self.crt}
    key-file: {self.key}
    min-version: TLSv1.3
hosts:
  default:
    paths:
      /:
        file.dir: {self.root}
""")
        self.spawn(["h2o", "-c", conf])


class Orvane(Two, b1.Orvane):
    # The node's own port speaks TLS; a virtual host listens in clear text.
    def listen_port(self):
        return self.tls_port

    def node_keys(self):
        return [("Http2Flag", "Y"), ("SslFlag", "Y"), ("SslName", '"sbench"')]

    def sections(self):
        return f"""
*SSL
sbench      CertificateFile = "{self.crt}", CertificateKeyFile = "{self.key}"

*VHOST
vtls        HostName = "127.0.0.1", DocRoot = "{self.root}", Options = "HTML",
            Listen = "127.0.0.1:{self.tls_port}", SslFlag = Y, SslName = "sbench"
vclear      HostName = "127.0.0.1", DocRoot = "{self.root}", Options = "HTML",
            Listen = "127.0.0.1:{self.port}", SslFlag = N
"""


def curl_check(srv, path, size):
    """What each protocol gave for the file, None when all three gave its bytes."""
    bad = []
    for what, args in (("h2c", ["--http2-prior-knowledge", srv.url_of(path, False)]),
                       ("TLS HTTP/1.1", ["--http1.1", srv.url_of(path, True)]),
                       ("h2", ["--http2", srv.url_of(path, True)])):
        r = subprocess.run(["curl", "-sk", "-m", "10", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{http_version}"]
                           + args, capture_output=True, text=True)
        if r.stdout.split()[:2] != ["200", str(size)]:
            bad.append(f"{what}: {r.stdout or r.returncode}")
    return "; ".join(bad) or None


def wait_h2(srv, path, limit=30):
    """True once the clear-text port answers HTTP/2 (nginx's h2c port takes no HTTP/1.1)."""
    deadline = b1.time.time() + limit
    while b1.time.time() < deadline:
        r = subprocess.run(["curl", "-s", "-m", "5", "-o", "/dev/null", "-w", "%{http_code}", "--http2-prior-knowledge",
                            srv.url_of(path, False)], capture_output=True, text=True)
        if r.stdout not in ("", "000"):
            return True
        b1.time.sleep(0.3)
    return False


def client_seconds():
    """User plus system time, in seconds, of the load tools this benchmark has run and waited for."""
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def h2load(client_cores, url, args, seconds, raw):
    cmd = ["taskset", "-c", client_cores, "h2load", "-D", str(seconds), f"-t{b1.wrk_threads(client_cores)}"] + args + [url]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 180).stdout
    raw.write(f"$ {' '.join(cmd)}\n{out}\n")
    m = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s, ([\d.]+)(\w+)/s", out)
    rps, mb = (float(m.group(1)), float(m.group(2)) * {"B": 1 / 1048576, "KB": 1 / 1024, "MB": 1, "GB": 1024}.get(
        m.group(3), 1)) if m else (0.0, 0.0)
    f = re.search(r"requests: .* (\d+) failed, (\d+) errored", out)
    s = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    failed = int(f.group(1)) + int(f.group(2)) if f else 0
    non2xx = sum(int(s.group(i)) for i in (2, 3, 4)) if s else 0
    return rps, mb, failed, non2xx


def count_h2(a, names, kinds, top, root, rows, load_of, key, crt):
    """The counting mode of this benchmark (bench_count.py): one handler or worker a server; the
    h2load rows on one connection (-c1) with their -m, the TLS rows over HTTP/1.1."""
    import bench_count

    server_cores = b1.cores(1)[0]
    size_of = dict(SIZES)

    def make(name, kind):
        work = b1.work_dir(top, name, f"count-{kind}")
        os.makedirs(work)
        srv = b1.kind_of(kinds, name)(work, root, b1.free_port(), server_cores, 1,
                                      **b1.server_args(name, a.build, a.sendfile_threshold))
        srv.setup(key, crt)
        return srv

    def ready(srv, name, kind):
        srv.start()
        return None if wait_h2(srv, SIZES[0][0], limit=300) else "does not answer"

    def client_of(srv, row):
        load, size = row
        tool, tls, args = load_of[load]
        close = tool == "wrk" and "Connection: close" in args[1]
        n = bench_count.requests_for(a.count, size_of[size], close, tls)
        if close:
            return bench_count.close_client("127.0.0.1", srv.tls_port, size, tls=True), n
        if tool == "wrk":  # TLS with keep-alive, HTTP/1.1
            return bench_count.h2load_client(srv.url_of(size, True), ["--h1", "-m1"]), n
        return bench_count.h2load_client(srv.url_of(size, tls), [x for x in args if x.startswith("-m")]), n

    results, skipped = bench_count.count_rows(names, make, ready, rows, client_of, a.count, top)
    bench_count.print_counts(results, names, rows, b1.is_orvane, skipped)
    b1.shutil.rmtree(root, ignore_errors=True)


def main():
    ap = b1.arguments("orvane,orvane-fast,nginx,h2o", "directory for the raw h2load and wrk output")
    ap.add_argument("--sizes", default=",".join(n for n, _ in SIZES),
                    help="the file sizes to load, comma-separated (default all)")
    ap.add_argument("--loads", default=",".join(n for n, *_ in LOADS),
                    help="the loads to run, comma-separated (default all)")
    ap.add_argument("--server-cores", type=int, default=None,
                    help="put the servers (and as many workers) on this many of the cores given and h2load and "
                         "wrk on the rest, a thread per core (default: four and four); h2load saturates four "
                         "cores before the servers do on the small-file rows with many streams")
    a = b1.parse(ap)
    sizes = [(n, size) for n, size in SIZES if n in a.sizes.split(",")]
    loads = [row for row in LOADS if row[0] in a.loads.split(",")]
    if not sizes or not loads:
        ap.error(f"--sizes names some of {[n for n, _ in SIZES]}, --loads some of {[n for n, *_ in LOADS]}")
    server_cores, client_cores, nproc, note = b1.cores(a.server_cores)
    print(note or f"servers on cores {server_cores}, h2load and wrk on cores {client_cores} (halves of the cores below 8)")
    top = tempfile.mkdtemp(prefix="ov-bench-h2.")
    os.chmod(top, 0o755)
    root = os.path.join(top, "docs")
    b1.write_files(root, SIZES)
    key, crt = certificate(top)
    out_dir = a.out or os.path.join(top, "raw")
    os.makedirs(out_dir, exist_ok=True)
    raw = open(os.path.join(out_dir, "h2load-wrk.txt"), "w")
    kinds = {"orvane": Orvane, "orvane-fast": Orvane, "nginx": Nginx, "h2o": H2o}
    names = [n for n in a.servers.split(",") if b1.kind_of(kinds, n)]
    width = b1.name_width(names)
    skipped, wrong, spreads = {}, {}, {}

    def make(name, rnd):
        work = b1.work_dir(top, name, rnd)
        os.makedirs(work)
        srv = b1.kind_of(kinds, name)(work, root, b1.free_port(), server_cores, nproc,
                                      **b1.server_args(name, a.build, a.sendfile_threshold))
        srv.setup(key, crt)
        return srv

    def ready(srv, name, rnd):
        srv.start()
        if not wait_h2(srv, SIZES[0][0]):
            return "does not answer"
        if rnd == 0:
            for n, size in SIZES:
                bad = curl_check(srv, n, size)
                if bad:
                    wrong.setdefault(name, []).append(f"/{n}: {bad}")
        return None

    load_of = {row[0]: row[1:] for row in loads}

    def measure(srv, name, row, rnd):
        load, size = row
        tool, tls, args = load_of[load]
        url = srv.url_of(size, tls)

        def run():
            pids = srv.pids()
            cpu = b1.cpu_seconds(pids)
            client = client_seconds()
            r = h2load(client_cores, url, args, a.seconds, raw) if tool == "h2load" else \
                b1.wrk(client_cores, url, args[0], args[1], a.seconds, raw)[:4]
            cpu = b1.cpu_seconds(pids) - cpu
            client = client_seconds() - client
            per = (lambda s: s * 1e6 / (r[0] * a.seconds)) if r[0] > 0 else (lambda s: 0.0)
            return r + (per(cpu), per(client))
        if a.per_handler and b1.is_orvane(name):
            r, *share = b1.spread(srv, srv.tls_port if tls else srv.port, a.seconds, run)
            spreads.setdefault((name, load, size), []).append(share)
            return r
        return run()

    rows = [(load, size) for load, *_ in loads for size, _ in sizes]
    if a.count:
        count_h2(a, names, kinds, top, root, rows, load_of, key, crt)
        return
    results = b1.measure_rounds(names, a.rounds, make, ready, rows, measure, skipped)
    print(f"{a.rounds} rounds of {a.seconds} s, median")
    # CPU us/req: user and system time of all the server's processes during the run, per request.
    # client us/req: the same of the load tool (h2load or wrk). Near the client cores' whole time it
    # is the load tool that sets the rate, and a reply that costs the tool more to take in loses
    # requests per second whatever its server spends.
    print(f"{'load':<14}{'size':<6}{'server':<{width}}{'req/s':>11}{'MB/s':>9}{'failed':>8}{'non-2xx':>9}{'ratio':>7}"
          f"{'CPU us/req':>12}{'client us/req':>15}")
    for load, *_ in loads:
        for size, _ in sizes:
            med = b1.medians(results, names, load, size, 6)
            best = b1.best_peer(med)
            for n, (rps, mb, failed, non2xx, cpu, client) in med.items():
                ratio = f"{rps / best:.2f}" if best and not non2xx else "-"
                print(f"{load:<14}{size:<6}{n:<{width}}{rps:>11.0f}{mb:>9.1f}{failed:>8.0f}{non2xx:>9.0f}{ratio:>7}"
                      f"{cpu:>12.2f}{client:>15.2f}")
    ncl = len(client_cores.split(","))
    print(f"the load tool has {ncl} cores: at R req/s, {ncl}e6 / R client us/req is all of their time")
    b1.print_spread(spreads, width)
    b1.close_out(skipped, {n: "; ".join(what) for n, what in wrong.items()}, raw, root)


if __name__ == "__main__":
    main()
