#!/usr/bin/env python3
"""The benchmarks' Orvane kinds: which configuration each name boots, and that none of them is
ever taken for the peer a row's ratios are measured against."""

import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "http"))
import bench_http as b1  # noqa: E402
import guide_fragments  # noqa: E402  (on the path bench_http set)
import bench_rproxy  # noqa: E402


def own_sections():
    """Sections as the benchmark places them before the recommended keys join."""
    return {"NODE": [("Kiv", 4), ("KeepAliveTimeout", 300)], "KIV_THREAD": [("WorkerThreads", 2)]}


class Kinds(unittest.TestCase):
    def test_server_args(self):
        cases = [  # (name, fast, without)
            ("orvane", False, []),
            ("orvane-fast", True, []),
            ("orvane-fast-without-ReusePortFlag", True, ["ReusePortFlag"]),
            ("orvane-fast-without-CacheEntry+SslHandshakeByWorker", True, ["CacheEntry", "SslHandshakeByWorker"]),
        ]
        for name, fast, without in cases:
            with self.subTest(name=name):
                a = b1.server_args(name, "/b", 7)
                self.assertEqual((a["fast"], a["without"], a["build"], a["sendfile_threshold"]),
                                 (fast, without, "/b", 7))
                self.assertIs(b1.kind_of({"orvane": 1, "orvane-fast": 2}, name), 1 if name == "orvane" else 2)
        self.assertEqual(b1.server_args("h2o", "/b"), {})
        self.assertIsNone(b1.kind_of({"orvane": 1, "orvane-fast": 2}, "orvane-slow"))

    def test_no_orvane_kind_is_the_best_peer(self):
        med = {"orvane": (900,), "orvane-fast": (800,), "orvane-fast-without-ReusePortFlag": (700,), "h2o": (500,),
               "nginx": (400,)}
        self.assertEqual(b1.best_peer(med), 500)
        self.assertEqual(b1.best_peer(med, also=("h2o",)), 400)


class ProxyNames(unittest.TestCase):
    def test_proxy_benchmark_runs_every_kind_it_offers(self):
        asked = "upstream,orvane,orvane-fast-without-AccessLogThread,orvane-fast,nginx,h2o,orvane-slow,apache"
        self.assertEqual(bench_rproxy.server_names(asked),
                         ["upstream", "orvane", "orvane-fast-without-AccessLogThread", "orvane-fast", "nginx", "h2o"])
        self.assertIs(b1.kind_of(bench_rproxy.KINDS, "orvane-fast-without-CacheEntry+KeepAliveTimeout"),
                      bench_rproxy.OrvaneProxy)


class WorkDir(unittest.TestCase):
    def test_socket_paths_of_long_kinds_fit_a_unix_address(self):
        top = "/tmp/ov-bench-rproxy.abcdefgh"  # the longest prefix the benchmarks make
        long_a = "orvane-fast-without-CacheEntry+MaxCacheMemorySize+CacheMaxFileSize"
        long_b = "orvane-fast-without-CacheEntry+MaxCacheMemorySize+CacheMaxFileSize+AccessLogThread"
        dirs = {name: b1.work_dir(top, name, 2) for name in ("orvane", long_a, long_b)}
        self.assertEqual(dirs["orvane"], top + "/orvane.2")
        self.assertNotEqual(dirs[long_a], dirs[long_b])
        for name, d in dirs.items():
            with self.subTest(name=name):
                self.assertLess(len((d + "/path/moxd").encode()), 108)
                self.assertTrue(d.endswith(".2"))


class RoundOrder(unittest.TestCase):
    def test_each_server_goes_first_once_in_as_many_rounds_as_servers(self):
        names = ["orvane", "orvane-fast", "nginx", "h2o"]
        orders = [b1.round_order(names, r) for r in range(len(names))]
        for o in orders:
            self.assertEqual(sorted(o), sorted(names))  # every server runs in every round
        for i in range(len(names)):  # and takes each place once
            self.assertEqual(sorted(o[i] for o in orders), sorted(names))
        self.assertEqual(orders[0], names)  # a single round keeps the order asked for
        self.assertEqual(b1.round_order(names, len(names)), names)
        self.assertEqual(b1.round_order([], 2), [])


class FakeServer:
    def __init__(self, log, name, shared=False):
        self.log, self.name, self.shared = log, name, shared
        self.stopped = 0

    def stop(self):
        self.stopped += 1
        self.log.append(("stop", self.name))


class MeasureRounds(unittest.TestCase):
    def run_rounds(self, names, rounds, fail_ready=(), fail_measure=(), shared=()):
        log, made, skipped = [], [], {}

        def make(name, rnd):
            srv = FakeServer(log, name, name in shared)
            made.append(srv)
            return srv

        def ready(srv, name, rnd):
            log.append(("start", name))
            return "does not answer" if name in fail_ready else None

        def measure(srv, name, row, rnd):
            if (name, row) in fail_measure:
                raise RuntimeError("wrk died")
            log.append(("run", name, row))
            return (name, row, rnd)
        rows = [("keep-alive", "612B"), ("close", "612B")]
        results = b1.measure_rounds(names, rounds, make, ready, rows, measure, skipped)
        return log, made, skipped, results

    def test_each_row_runs_on_every_server_before_the_next_row(self):
        log, made, skipped, results = self.run_rounds(["a", "b", "c"], 2)
        runs = [e[1:] for e in log if e[0] == "run"]
        self.assertEqual(runs[:6], [("a", ("keep-alive", "612B")), ("b", ("keep-alive", "612B")),
                                    ("c", ("keep-alive", "612B")), ("a", ("close", "612B")),
                                    ("b", ("close", "612B")), ("c", ("close", "612B"))])
        # The second round starts one server later.
        self.assertEqual([r[0] for r in runs[6:9]], ["b", "c", "a"])
        # Every server is up before the first row and down after the round's last.
        first_round = log[:log.index(("stop", "a")) + 1]
        self.assertEqual([e for e in first_round[:3]], [("start", "a"), ("start", "b"), ("start", "c")])
        self.assertEqual([s.stopped for s in made], [1] * 6)
        self.assertEqual(results[("b", "close", "612B")], [("b", ("close", "612B"), 0), ("b", ("close", "612B"), 1)])
        self.assertEqual(skipped, {})

    def test_a_failing_server_is_stopped_and_left_out_of_later_rounds(self):
        log, made, skipped, results = self.run_rounds(["a", "b", "c"], 2, fail_ready=("b",),
                                                      fail_measure=(("c", ("keep-alive", "612B")),))
        self.assertEqual(skipped, {"b": "does not answer", "c": "wrk died"})
        self.assertEqual([s.name for s in made], ["a", "b", "c", "a"])  # neither made again
        self.assertEqual([s.stopped for s in made], [1, 1, 1, 1])
        self.assertNotIn(("c", "close", "612B"), results)  # no row after its failure
        self.assertEqual(len(results[("a", "close", "612B")]), 2)

    def test_a_shared_server_is_never_stopped(self):
        log, made, skipped, results = self.run_rounds(["upstream", "a"], 3, shared=("upstream",))
        self.assertEqual([s.stopped for s in made if s.name == "upstream"], [0, 0, 0])
        self.assertEqual(len(results[("upstream", "keep-alive", "612B")]), 3)


class Recommended(unittest.TestCase):
    def setUp(self):
        self.fast = guide_fragments.fast_keys(b1.GUIDE)
        self.keys = [k for keys in self.fast.values() for k, _ in keys]
        self.assertIn("CacheEntry", self.keys, "the guide's recommended block changed: pick another key")

    def test_every_key_but_own_ones_joins(self):
        own = own_sections()
        b1.recommended(own)
        for kind, keys in self.fast.items():
            names = [k.lower() for k, _ in own[kind]]
            self.assertEqual(len(names), len(set(names)), f"a keyword twice in {kind}: gramc refuses it")
            for k, v in keys:
                self.assertIn(k.lower(), names)
        self.assertIn(("KeepAliveTimeout", 300), own["NODE"], "the benchmark's own value was replaced")

    def test_without_leaves_out_only_the_keys_named(self):
        for without in (["CacheEntry"], ["cacheentry", "SslHandshakeByWorker"]):
            with self.subTest(without=without):
                own = own_sections()
                b1.recommended(own, without)
                got = {k.lower() for keys in own.values() for k, _ in keys}
                left = {k.lower() for k in without}
                self.assertFalse(got & left)
                self.assertEqual({k.lower() for k in self.keys} - left - got, set())

    def test_unknown_key_is_refused(self):
        # A misspelt key would otherwise boot the whole recommended set under a name that says less.
        with self.assertRaisesRegex(RuntimeError, "cacheentrys"):
            b1.recommended(own_sections(), ["CacheEntrys"])


if __name__ == "__main__":
    unittest.main()
