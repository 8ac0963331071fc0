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
