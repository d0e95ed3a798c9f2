"""The progress callable: its calls, and what happens when it raises."""

from __future__ import annotations

import threading
import time
import traceback
import unittest
from typing import Callable, List, Optional, Tuple

import tarvik
from loopback_peers import HOST, real_server
from support import start_server

server: real_server

Report = Tuple[str, int, float, int]


def setUpModule() -> None:
    global server
    server = start_server()


def tearDownModule() -> None:
    server.stop()


class Recorder:
    """A progress callable that keeps every report with the thread it came on."""

    def __init__(self, react: Optional[Callable[[str, int, float], None]] = None) -> None:
        self.reports: List[Report] = []
        self._react = react

    def __call__(self, phase: str, percent: int, value: float) -> None:
        self.reports.append((phase, percent, value, threading.get_ident()))
        if self._react is not None:
            self._react(phase, percent, value)

    def without_threads(self) -> List[Tuple[str, int, float]]:
        return [(phase, percent, value) for phase, percent, value, _ in self.reports]


class Boom(Exception):
    pass


class ProgressCallsTest(unittest.TestCase):
    def test_ping_reports_each_probe_on_the_calling_thread(self) -> None:
        recorder = Recorder()
        tarvik.ping(HOST, server.port, 3, progress=recorder)
        self.assertEqual(recorder.without_threads(),
                         [("ping", 33, 0.0), ("ping", 66, 0.0), ("ping", 100, 0.0)])
        self.assertEqual({ident for *_, ident in recorder.reports}, {threading.get_ident()})

    def test_throughput_reports_run_from_zero_to_the_result(self) -> None:
        for function, phase in ((tarvik.download, "download"), (tarvik.upload, "upload")):
            with self.subTest(phase=phase):
                recorder = Recorder()
                rate = function(HOST, server.port, 500, progress=recorder)
                reports = recorder.reports
                self.assertGreaterEqual(len(reports), 3, reports)
                self.assertEqual({r[0] for r in reports}, {phase})
                self.assertEqual(reports[0][1:3], (0, 0.0))
                percents = [r[1] for r in reports]
                self.assertEqual(percents, sorted(percents))
                self.assertTrue(all(0 <= p <= 100 for p in percents), percents)
                # The closing report carries the result and comes on this thread; the
                # reports before it come from the library's progress thread.
                self.assertEqual(reports[-1][:3], (phase, 100, rate))
                self.assertEqual(reports[-1][3], threading.get_ident())
                self.assertNotIn(threading.get_ident(), {r[3] for r in reports[:-1]})

    def test_run_all_reports_the_stages_in_order(self) -> None:
        recorder = Recorder()
        snapshot = tarvik.run_all(HOST, server.port, 200, progress=recorder)
        reports = recorder.without_threads()
        stages = [phase for index, (phase, _, _) in enumerate(reports)
                  if index == 0 or reports[index - 1][0] != phase]
        self.assertEqual(stages, ["ping", "download", "upload", "complete"])
        self.assertEqual([p for phase, p, _ in reports if phase == "ping"],
                         [10, 20, 30, 40, 50, 60, 70, 80, 90, 100])
        self.assertIn(("download", 100, snapshot["download_mbps"]), reports)
        self.assertIn(("upload", 100, snapshot["upload_mbps"]), reports)
        self.assertEqual(reports[-1], ("complete", 100, 0.0))
        self.assertEqual(reports.count(("complete", 100, 0.0)), 1)

    def test_result_can_be_read_from_inside_the_callable(self) -> None:
        seen: List[tarvik.Result] = []
        tarvik.download(HOST, server.port, 200,
                        progress=lambda phase, percent, value: seen.append(tarvik.result()))
        self.assertGreaterEqual(len(seen), 2)
        self.assertEqual(seen[0]["phase"], "download")
        self.assertEqual(seen[-1]["phase"], "complete")


class RaisingCallableTest(unittest.TestCase):
    def _raise_on(self, condition: Callable[[str, int, float], bool],
                  error: BaseException) -> Tuple[Recorder, List[int]]:
        """A recorder that raises ``error`` at the first report that meets
        ``condition``, and the list that receives that report's index."""
        raised_at: List[int] = []

        def react(phase: str, percent: int, value: float) -> None:
            if condition(phase, percent, value):
                raised_at.append(len(recorder.reports) - 1)
                raise error

        recorder = Recorder(react)
        return recorder, raised_at

    def test_the_exception_surfaces_in_the_calling_thread_and_the_process_goes_on(self) -> None:
        caller = threading.get_ident()
        first = lambda phase, percent, value: True  # noqa: E731
        # The test's own closing report, made on this thread once the result is stored.
        closing = lambda phase, percent, value: (  # noqa: E731
            percent == 100 and threading.get_ident() == caller)
        cases = [
            # (what, function, length, when to raise, exception, test ends early)
            ("ping on this thread", tarvik.ping, 10, first, Boom("ping"), True),
            ("download on the progress thread", tarvik.download, 5000, first, Boom("dl"), True),
            ("upload interrupted", tarvik.upload, 5000, first, KeyboardInterrupt(), True),
            ("closing report", tarvik.download, 300, closing, Boom("late"), False),
        ]
        for what, function, length, condition, error, ends_early in cases:
            with self.subTest(what):
                recorder, raised_at = self._raise_on(condition, error)
                started = time.monotonic()
                # Caught by hand: assertRaises would drop the traceback looked at below.
                try:
                    function(HOST, server.port, length, progress=recorder)
                except BaseException as exc:  # noqa: BLE001 - KeyboardInterrupt is a case
                    caught = exc
                else:
                    self.fail("the callable's exception was not raised")
                elapsed = time.monotonic() - started
                self.assertIs(caught, error)
                # The traceback still leads into the callable.
                frames = [frame.name for frame in traceback.extract_tb(caught.__traceback__)]
                self.assertEqual(frames[-1], "react", frames)
                # Once it has raised, the callable is not called again.
                self.assertEqual(raised_at, [len(recorder.reports) - 1], recorder.reports)
                snapshot = tarvik.result()
                if ends_early:
                    self.assertEqual(snapshot["phase"], "error")
                    if function is not tarvik.ping:
                        self.assertLess(elapsed, length / 1000 / 2)
                else:
                    self.assertEqual(snapshot["phase"], "complete")
                    self.assertGreater(snapshot["download_mbps"], 0.0)
                # The library was cancelled; the next call still runs normally.
                self.assertGreater(tarvik.ping(HOST, server.port, 1), 0.0)

    def test_starting_a_test_inside_the_callable_is_refused(self) -> None:
        def nested(phase: str, percent: int, value: float) -> None:
            tarvik.ping(HOST, server.port, 1)

        with self.assertRaisesRegex(RuntimeError, "progress callable"):
            tarvik.download(HOST, server.port, 2000, progress=nested)
        self.assertEqual(tarvik.result()["phase"], "error")


if __name__ == "__main__":
    unittest.main()
