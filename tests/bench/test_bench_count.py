#!/usr/bin/env python3
"""The benchmarks' counting mode: each of its three counters against a small program whose
counts are known, and a tiny run against a real server whose system-call counts per request must
come out the same twice. Skips (exit 77) when valgrind, strace, a C compiler, h2load or nginx is
missing."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "http"))
import bench_http as b1  # noqa: E402
import bench_count as bc  # noqa: E402

TOOLS = ("valgrind", "callgrind_control", "strace", "cc", "h2load", "nginx")

# A program with known counts: `work` makes K allocations of S bytes and K writes of W bytes.
PROGRAM = r"""
#include <stdlib.h>
#include <unistd.h>
#include <fcntl.h>
__attribute__((noinline)) static void work(int k, size_t s, int fd, size_t w) {
    static char buf[4096];
    for (int i = 0; i < k; i++) {
        volatile char *p = malloc(s);
        p[0] = 1;
        free((void *)p);
        if (write(fd, buf, w) != (ssize_t)w) _exit(3);
    }
}
int main(int argc, char **argv) {
    int fd = open("/dev/null", O_WRONLY);
    work(atoi(argv[1]), (size_t)atoi(argv[2]), fd, (size_t)atoi(argv[3]));
    return 0;
}
"""


class Counting(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="ov-count-test.")
        os.chmod(cls.top, 0o755)
        src = os.path.join(cls.top, "known.c")
        with open(src, "w") as f:
            f.write(PROGRAM)
        cls.prog = os.path.join(cls.top, "known")
        subprocess.run(["cc", "-O1", "-g", "-o", cls.prog, src], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def test_callgrind_dump_gives_the_objects_and_the_allocations(self):
        out = os.path.join(self.top, "cg.out")
        # Only `work` is collected: the C library's own start-up allocations stay out.
        subprocess.run(["valgrind", "--tool=callgrind", "-q", "--collect-atstart=no", "--toggle-collect=work",
                        f"--callgrind-out-file={out}", self.prog, "300", "100", "10"], check=True)
        with open(out) as f:
            objects, allocs = bc.parse_callgrind(f.read())
        self.assertEqual(allocs, 300)
        by = {}
        for obj, ir in objects.items():
            by[bc.library_of(obj)] = by.get(bc.library_of(obj), 0) + ir
        self.assertGreater(by.get("own", 0), 300 * 5, objects)  # the loop itself
        self.assertGreater(by.get("libc", 0), by.get("own", 0), objects)  # malloc, free, write
        self.assertNotIn("libssl", by)

    def test_strace_gives_the_calls_and_the_bytes_copied(self):
        out = os.path.join(self.top, "strace.out")
        subprocess.run(["strace", "-f", "-qq", "-s", "0", "-o", out, self.prog, "250", "8", "37"], check=True)
        with open(out) as f:
            calls, copied = bc.parse_strace(f.read())
        self.assertEqual(calls.get("write"), 250)
        # What the loader reads of the C library counts too: at least the writes' bytes.
        self.assertGreaterEqual(copied, 250 * 37)
        self.assertLess(copied - 250 * 37, 8192)

    def test_strace_lines_of_threads(self):
        text = "\n".join([
            "101 read(3,  <unfinished ...>",
            "102 writev(4, [...], 2) = 612",
            "101 <... read resumed>\"\"..., 8192) = 80",
            "102 epoll_wait(5, [], 512, 10) = 0",
            "101 sendfile(4, 6, NULL, 4096) = 4096",
            "101 recvfrom(4, 0x7f, 8192, 0, NULL, NULL) = -1 EAGAIN (Resource temporarily unavailable)",
            "102 +++ exited with 0 +++",
        ])
        calls, copied = bc.parse_strace(text)
        self.assertEqual(calls, {"read": 1, "writev": 1, "epoll_wait": 1, "sendfile": 1, "recvfrom": 1})
        self.assertEqual(copied, 612 + 80)  # sendfile copies nothing to user space; a failure nothing

    def test_allocation_counter_counts_each_call_and_its_bytes(self):
        where = os.path.join(self.top, "alloc")
        os.makedirs(where)
        shim = bc.build_shim(where)

        def counts(k):
            for f in os.listdir(where):
                if f.startswith("alloc."):
                    os.remove(os.path.join(where, f))
            p = subprocess.run([self.prog, str(k), "100", "1"], env=dict(os.environ, LD_PRELOAD=shim,
                                                                        OV_ALLOC_DIR=where))
            self.assertEqual(p.returncode, 0)
            files = [f for f in os.listdir(where) if f.startswith("alloc.")]
            self.assertEqual(len(files), 1, files)
            return bc.read_allocs(where, [files[0].split(".")[1]])

        # The difference of two runs leaves the C library's own start-up out.
        one, three = counts(100), counts(300)
        self.assertEqual((three[0] - one[0], three[1] - one[1]), (200, 200 * 100))

    def test_library_columns(self):
        cases = [
            ("/lib/x86_64-linux-gnu/libc.so.6", "libc"),
            ("/usr/lib/x86_64-linux-gnu/libssl.so.3", "libssl"),
            ("/lib/x86_64-linux-gnu/libcrypto.so.3", "libcrypto"),
            ("/lib/x86_64-linux-gnu/libnghttp2.so.14", "nghttp2"),
            ("/lib/x86_64-linux-gnu/libz.so.1", "zlib"),
            ("/lib/x86_64-linux-gnu/libstdc++.so.6", "other"),
            ("/usr/lib/lighttpd/mod_staticfile.so", "own"),
            ("/usr/sbin/nginx", "own"),
            ("/work/build/release/kiv/kiv", "own"),
            ("/usr/libexec/valgrind/vgpreload_core-amd64-linux.so", None),
        ]
        for path, col in cases:
            with self.subTest(path=path):
                self.assertEqual(bc.library_of(path), col)


class TinyRun(unittest.TestCase):
    """Both passes against nginx, twice: every figure positive, the system calls per request the same."""

    def test_counts_are_positive_and_system_calls_repeat(self):
        top = tempfile.mkdtemp(prefix="ov-count-run.")
        try:
            os.chmod(top, 0o755)
            root = os.path.join(top, "docs")
            b1.write_files(root, [("612B", 612)])
            cores = b1.cores(1)[0]

            def make(name, kind):
                work = os.path.join(top, f"{name}.{kind}")
                os.makedirs(work, exist_ok=True)
                return b1.Nginx(work, root, b1.free_port(), cores, 1)

            def ready(srv, name, kind):
                srv.start()
                return None if b1.wait_up(srv, "612B", limit=120) else "does not answer"

            def client_of(srv, row):
                return bc.h2load_client(srv.url("612B"), ["--h1", "-m1"]), 100

            runs = []
            for i in range(2):
                results, skipped = bc.count_rows([f"nginx{i}"], make, ready, [("keep-alive", "612B")], client_of, 100,
                                                 os.path.join(top, f"run{i}"), warm=20)
                self.assertEqual(skipped, {})
                runs.append(results[(f"nginx{i}", "keep-alive", "612B")])
            for r in runs:
                self.assertGreater(r["instr"], 0)
                self.assertGreater(r["instr_by"]["own"], 0)
                self.assertGreater(r["instr_by"]["libc"], 0)
                self.assertGreater(r["copied"], 100)  # the request and the reply's head (the body goes by sendfile)
                self.assertGreater(r["allocs"] + r["allocs_cg"], 0)
                self.assertEqual(r["instr_missed"], 0)
                for name in ("epoll_wait", "recvfrom", "writev"):
                    self.assertGreaterEqual(r["syscalls"].get(name, 0), 1.0, r["syscalls"])
            first, second = runs
            for name in set(first["syscalls"]) | set(second["syscalls"]):
                with self.subTest(syscall=name):
                    # The same requests make the same calls; a timer's wake-up may add one in a run.
                    self.assertAlmostEqual(first["syscalls"].get(name, 0), second["syscalls"].get(name, 0), delta=0.021)
        finally:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print(f"skipped: counting needs {', '.join(missing)}")
        sys.exit(77)
    unittest.main()
