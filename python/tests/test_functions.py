"""Each test function's figures, its error paths and the result snapshot."""

from __future__ import annotations

import unittest

import tarvik
from support import HOST, ClosingServer, RefusingPort, TestServer

server: TestServer


def setUpModule() -> None:
    global server
    server = TestServer().start()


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
        refusing = RefusingPort()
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
    def test_failures_raise_the_library_message(self) -> None:
        refusing = RefusingPort()
        closing = ClosingServer()
        port = server.port
        refused = f"Connect failed to {HOST}:{refusing.port}"
        cases = [
            (tarvik.ping, "", port, 3, "Invalid host"),
            (tarvik.download, "", port, 100, "Invalid host"),
            (tarvik.upload, HOST, port, -5, "Invalid duration"),
            (tarvik.download, HOST, port, 0, "Invalid duration"),
            (tarvik.run_all, HOST, port, 0, "Invalid duration"),
            (tarvik.ping, HOST, refusing.port, 2, refused),
            (tarvik.download, HOST, refusing.port, 100, refused),
            (tarvik.upload, HOST, refusing.port, 100, refused),
            (tarvik.run_all, HOST, refusing.port, 100, refused),
            (tarvik.ping, HOST, closing.port, 1, "Ping timeout"),
        ]
        try:
            for function, host, case_port, number, message in cases:
                with self.subTest(function=function.__name__, host=host, number=number):
                    with self.assertRaises(tarvik.TarvikError) as caught:
                        function(host, case_port, number)
                    self.assertEqual(caught.exception.message, message)
                    self.assertEqual(str(caught.exception), message)
        finally:
            closing.stop()
            refusing.close()
        self.assertGreaterEqual(closing.accepted, 1)

    def test_refused_arguments_leave_the_snapshot_alone(self) -> None:
        tarvik.ping(HOST, server.port, 1)
        before = tarvik.result()
        with self.assertRaises(tarvik.TarvikError):
            tarvik.upload("", server.port, 100)
        self.assertEqual(tarvik.result(), before)

    def test_wrong_argument_types_and_ranges_raise_before_the_library_runs(self) -> None:
        port = server.port
        cases = [
            (lambda: tarvik.ping(None, port, 1), TypeError),  # type: ignore[arg-type]
            (lambda: tarvik.ping(b"127.0.0.1", port, 1), TypeError),  # type: ignore[arg-type]
            (lambda: tarvik.ping("127.0.0.1\0junk", port, 1), ValueError),
            (lambda: tarvik.download(HOST, 2**31, 100), ValueError),
            (lambda: tarvik.upload(HOST, port, "100"), TypeError),  # type: ignore[arg-type]
            (lambda: tarvik.run_all(HOST, port, 1.5), TypeError),  # type: ignore[arg-type]
            (lambda: tarvik.ping(HOST, port, 1, progress=5), TypeError),  # type: ignore[arg-type]
        ]
        tarvik.ping(HOST, port, 1)
        before = tarvik.result()
        for index, (call, error) in enumerate(cases):
            with self.subTest(case=index):
                with self.assertRaises(error):
                    call()
        self.assertEqual(tarvik.result(), before)


if __name__ == "__main__":
    unittest.main()
