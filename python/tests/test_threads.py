"""Two Python threads that call the binding at once take turns."""

from __future__ import annotations

import threading
import unittest
from typing import Dict, List, Tuple

import tarvik
from loopback_peers import HOST, real_server
from support import start_server

server: real_server


def setUpModule() -> None:
    global server
    server = start_server()


def tearDownModule() -> None:
    server.stop()


class TakingTurnsTest(unittest.TestCase):
    def test_two_threads_testing_at_once_run_one_after_the_other(self) -> None:
        reports: List[Tuple[str, str]] = []  # (thread name, phase), in arrival order
        results: Dict[str, float] = {}
        errors: List[BaseException] = []
        barrier = threading.Barrier(2, timeout=10)

        def worker(function) -> None:
            name = threading.current_thread().name
            try:
                barrier.wait()
                results[name] = function(
                    HOST, server.port, 300,
                    progress=lambda phase, percent, value: reports.append((name, phase)))
            except BaseException as exc:  # noqa: BLE001 - reported by the test below
                errors.append(exc)

        threads = [threading.Thread(target=worker, args=(tarvik.download,), name="down"),
                   threading.Thread(target=worker, args=(tarvik.upload,), name="up")]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=30)
        self.assertEqual(errors, [])
        self.assertEqual(sorted(results), ["down", "up"])
        self.assertTrue(all(rate > 0.0 for rate in results.values()), results)
        # All reports of one call come before all reports of the other, each with its
        # own phase: the calls did not overlap.
        owners = [name for index, (name, _) in enumerate(reports)
                  if index == 0 or reports[index - 1][0] != name]
        self.assertEqual(sorted(owners), ["down", "up"], reports)
        self.assertEqual({phase for name, phase in reports if name == "down"}, {"download"})
        self.assertEqual({phase for name, phase in reports if name == "up"}, {"upload"})

    def test_result_waits_for_the_test_that_runs_on_another_thread(self) -> None:
        started = threading.Event()
        outcome: List[float] = []

        def worker() -> None:
            outcome.append(tarvik.download(HOST, server.port, 500,
                                           progress=lambda *report: started.set()))

        thread = threading.Thread(target=worker)
        thread.start()
        try:
            self.assertTrue(started.wait(timeout=10))
            snapshot = tarvik.result()
        finally:
            thread.join(timeout=30)
        self.assertEqual(len(outcome), 1)
        self.assertEqual(snapshot["phase"], "complete")
        self.assertEqual(snapshot["download_mbps"], outcome[0])


if __name__ == "__main__":
    unittest.main()
