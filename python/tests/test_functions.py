"""Each test function's figures, its error paths and the result snapshot."""

from __future__ import annotations

import unittest

import tarvik
from loopback_peers import HOST, fake_server, real_server, refused_port, unanswered_port
from support import start_server

server: real_server


def setUpModule() -> None:
    global server
    server = start_server()


def tearDownModule() -> None:
    server.stop()


class FiguresTest(unittest.TestCase):
    def test_ping_returns_the_mean_probe_time_and_records_it(self) -> None:
        mean = tarvik.ping(HOST, server.port, 5)
        self.assertIsInstance(mean, float)
        self.assertGreater(mean, 0.0)
        self.assertLess(mean, 2000.0)
        snapshot = tarvik.result()
        self.assertEqual(snapshot["server"], f"{HOST}:{server.port}")
        self.assertEqual(snapshot["ping_ms"], mean)
        self.assertGreaterEqual(snapshot["jitter_ms"], 0.0)
        self.assertEqual(snapshot["phase"], "complete")

    def test_throughput_tests_return_their_rate_and_record_it(self) -> None:
        for function, key in ((tarvik.download, "download_mbps"), (tarvik.upload, "upload_mbps")):
            with self.subTest(function=function.__name__):
                rate = function(HOST, server.port, 300)
                self.assertIsInstance(rate, float)
                self.assertGreater(rate, 0.0)
                snapshot = tarvik.result()
                self.assertEqual(snapshot[key], rate)
                self.assertEqual(snapshot["duration_ms"], 300)
                self.assertEqual(snapshot["phase"], "complete")

    def test_run_all_returns_the_snapshot_of_the_whole_run(self) -> None:
        # Another port first, so that nothing of the earlier tests is left in the record.
        refusing = refused_port()
        try:
            with self.assertRaises(tarvik.TarvikError):
                tarvik.ping(HOST, refusing.port, 1)
        finally:
            refusing.close()
        snapshot = tarvik.run_all(HOST, server.port, 200)
        self.assertEqual(list(snapshot), ["server", "ping_ms", "jitter_ms", "download_mbps",
                                          "upload_mbps", "duration_ms", "phase"])
        self.assertEqual(snapshot["server"], f"{HOST}:{server.port}")
        for key in ("ping_ms", "download_mbps", "upload_mbps"):
            self.assertGreater(snapshot[key], 0.0, key)
        self.assertEqual(snapshot["duration_ms"], 200)
        self.assertEqual(snapshot["phase"], "complete")
        self.assertEqual(snapshot, tarvik.result())


class ErrorPathTest(unittest.TestCase):
    def test_failures_raise_the_library_message_and_its_kind(self) -> None:
        refusing = refused_port()
        closing = fake_server("reset").start()
        silent = fake_server("silent").start()
        blackhole = unanswered_port()
        refused = f"Connect failed to {HOST}:{refusing.port}"
        # A label of more than 63 characters is refused by the resolver itself,
        # without asking any name server.
        unresolvable = "a" * 64 + ".example"
        cases = [
            # (function, host, port, count or length, message, kind)
            (tarvik.ping, HOST, refusing.port, 2, refused, "refused"),
            (tarvik.download, HOST, refusing.port, 100, refused, "refused"),
            (tarvik.upload, HOST, refusing.port, 100, refused, "refused"),
            (tarvik.run_all, HOST, refusing.port, 100, refused, "refused"),
            (tarvik.ping, unresolvable, 9000, 1, "DNS resolution failed", "resolve"),
            (tarvik.ping, HOST, closing.port, 1, "Ping timeout", "timeout"),
            (tarvik.ping, HOST, silent.port, 1, "Ping timeout", "timeout"),
            (tarvik.download, HOST, blackhole.port, 100,
             f"Connect timeout after 3000 ms to {HOST}:{blackhole.port}", "timeout"),
            (tarvik.download, HOST, closing.port, 1000, "Recv failed", "reset"),
            (tarvik.upload, HOST, closing.port, 1000, "Send failed", "closed"),
        ]
        try:
            for function, host, case_port, number, message, kind in cases:
                with self.subTest(function=function.__name__, message=message):
                    with self.assertRaises(tarvik.TarvikError) as caught:
                        function(host, case_port, number)
                    self.assertEqual(caught.exception.message, message)
                    self.assertEqual(str(caught.exception), message)
                    self.assertEqual(caught.exception.kind, kind)
        finally:
            blackhole.close()
            silent.stop()
            closing.stop()
            refusing.close()
        self.assertGreaterEqual(closing.accepted, 1)
        self.assertGreaterEqual(silent.accepted, 1)

    def test_a_text_that_is_not_a_library_message_is_of_kind_other(self) -> None:
        self.assertEqual(tarvik.TarvikError("the result snapshot is not valid JSON").kind,
                         "other")
        self.assertIn("other", tarvik.ERROR_KINDS)


if __name__ == "__main__":
    unittest.main()
