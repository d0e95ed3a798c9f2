"""cancel(): from another thread, from the callable, and when nothing runs."""

from __future__ import annotations

import threading
import time
import unittest
from typing import List, Tuple

import tarvik
from loopback_peers import HOST, real_server
from support import start_server

server: real_server

LONG_MS = 10000


def setUpModule() -> None:
    global server
    server = start_server()


def tearDownModule() -> None:
    server.stop()


class CancelTest(unittest.TestCase):
    def _cancel_from_another_thread(self, function, phase_to_wait_for: str
                                    ) -> Tuple[List[bool], List[str]]:
        """Runs ``function`` for LONG_MS and cancels it from a helper thread as soon
        as a report of ``phase_to_wait_for`` has arrived; returns what cancel() said
        and the phases that were reported."""
        started = threading.Event()
        answers: List[bool] = []
        phases: List[str] = []

        def on_progress(phase: str, percent: int, value: float) -> None:
            phases.append(phase)
            if phase == phase_to_wait_for:
                started.set()

        def canceller() -> None:
            if started.wait(timeout=LONG_MS / 1000):
                answers.append(tarvik.cancel())

        helper = threading.Thread(target=canceller)
        helper.start()
        began = time.monotonic()
        try:
            with self.assertRaises(tarvik.TarvikError) as caught:
                function(HOST, server.port, LONG_MS, progress=on_progress)
        finally:
            started.set()
            helper.join(timeout=LONG_MS / 1000)
        self.assertEqual(caught.exception.message, "Cancelled by user")
        self.assertLess(time.monotonic() - began, LONG_MS / 1000 / 2)
        self.assertEqual(tarvik.result()["phase"], "error")
        return answers, phases

    def test_cancel_from_another_thread_ends_a_download_early(self) -> None:
        answers, phases = self._cancel_from_another_thread(tarvik.download, "download")
        self.assertEqual(answers, [True])
        self.assertEqual(set(phases), {"download"})
        # A cancelled test does not poison the next one.
        self.assertGreater(tarvik.download(HOST, server.port, 100), 0.0)

    def test_cancel_from_another_thread_ends_a_full_run_in_its_download_stage(self) -> None:
        answers, phases = self._cancel_from_another_thread(tarvik.run_all, "download")
        self.assertEqual(answers, [True])
        self.assertEqual(sorted(set(phases)), ["download", "ping"])
        self.assertGreater(tarvik.result()["ping_ms"], 0.0)

    def test_cancel_from_inside_the_callable_stops_after_that_probe(self) -> None:
        reports: List[int] = []

        def on_progress(phase: str, percent: int, value: float) -> None:
            reports.append(percent)
            self.assertTrue(tarvik.cancel())

        with self.assertRaises(tarvik.TarvikError) as caught:
            tarvik.ping(HOST, server.port, 10, progress=on_progress)
        self.assertEqual(caught.exception.message, "Cancelled by user")
        self.assertEqual(reports, [10])

    def test_cancel_with_no_test_running_does_nothing(self) -> None:
        self.assertFalse(tarvik.cancel())
        self.assertGreater(tarvik.ping(HOST, server.port, 2), 0.0)


if __name__ == "__main__":
    unittest.main()
