"""Ctrl-C during a test: KeyboardInterrupt reaches the caller at once, in every
wait of the library, without the "Exception ignored" of a ctypes callback; the
test is cancelled and finishes in the background, and the next call waits for
it."""

from __future__ import annotations

import os
import signal
import statistics
import subprocess
import sys
import threading
import time
import unittest
from typing import Callable, List, Optional

import tarvik
from loopback_peers import HOST, fake_server, real_server, unanswered_port
from support import start_server, thread_count, thread_count_settled
from tarvik._worker import EXIT_WAIT_S

server: real_server

# The child says "calling" before the test and "started" at its first report of
# progress, then waits in the library; the parent interrupts it there. Options after
# the four arguments: "phase" reads the result afterwards, which waits for the
# cancelled test; "elsewhere" blocks SIGINT on the main thread, so that the kernel
# hands the signal to another thread and the main thread learns of it only from
# Python's flag, at the end of a slice of its wait; "slow" makes the progress
# callable sleep for a second after saying "started", so that Ctrl-C lands inside it.
CHILD = r"""
import signal, sys, threading, time, tarvik
function, host, port, amount = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
options = sys.argv[5:]
if "elsewhere" in options:
    catcher = threading.Thread(target=time.sleep, args=(30,), daemon=True)
    catcher.start()
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
def progress(phase, percent, value):
    if percent > 0 and not getattr(progress, "told", False):
        progress.told = True
        print("started", flush=True)
        if "slow" in options:
            time.sleep(1.0)
print("calling", flush=True)
began = time.monotonic()
try:
    getattr(tarvik, function)(host, port, amount, progress=progress)
except KeyboardInterrupt:
    print(f"interrupted at {time.monotonic():.6f} after {time.monotonic() - began:.3f}",
          flush=True)
    if "phase" in options:
        print("phase", tarvik.result().get("phase"), flush=True)
    sys.exit(7)
print("finished", flush=True)
"""

# A program with a SIGINT handler of its own, which cancels the test from there.
OWN_HANDLER_CHILD = r"""
import signal, sys, tarvik
signal.signal(signal.SIGINT, lambda signum, frame: print("handled", tarvik.cancel(), flush=True))
def progress(phase, percent, value):
    if percent > 0 and not getattr(progress, "told", False):
        progress.told = True
        print("started", flush=True)
try:
    tarvik.download(sys.argv[1], int(sys.argv[2]), 20000, progress=progress)
except tarvik.TarvikCancelled as error:
    print(error.kind, flush=True)
"""

# How long the binding's exit waits after Ctrl-C: the first exit handler (registered
# last) marks the time, the binding's own runs next, and the last (registered before
# the import) prints the time in between. "slow" makes the progress callable sleep a
# moment after saying "started" and say "left" when it returns.
EXIT_CHILD = r"""
import atexit, sys, time
marks = []
atexit.register(lambda: print(f"exit waited {time.monotonic() - marks[0]:.3f}", flush=True))
import tarvik
atexit.register(lambda: marks.append(time.monotonic()))
function, host, port, amount = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def progress(phase, percent, value):
    if percent > 0 and not getattr(progress, "told", False):
        progress.told = True
        print("started", flush=True)
        if "slow" in sys.argv[5:]:
            time.sleep(0.25)
            print("left", flush=True)
print("calling", flush=True)
try:
    getattr(tarvik, function)(host, port, amount, progress=progress)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""

# The goal for the time from SIGINT to KeyboardInterrupt in the caller.
PROMPT_S = 0.3
RUNS = 3


def setUpModule() -> None:
    global server
    server = start_server()


def tearDownModule() -> None:
    server.stop()


class Child:
    """One interpreter running CHILD, to be interrupted."""

    def __init__(self, test: unittest.TestCase, *args: str) -> None:
        self.test = test
        self.process = subprocess.Popen(
            [sys.executable, "-c", CHILD, *args], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, env=dict(os.environ), stdin=subprocess.DEVNULL)
        test.addCleanup(self.process.kill)

    def expect(self, line: str) -> None:
        assert self.process.stdout is not None
        self.test.assertEqual(self.process.stdout.readline().strip(), line)

    def interrupt(self) -> "tuple[float, float, str]":
        """Sends SIGINT; returns the time from the signal to the child's
        KeyboardInterrupt, the time to its exit, and what it printed."""
        sent = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        out, errors = self.process.communicate(timeout=20)
        exited_after = time.monotonic() - sent
        self.test.assertEqual(self.process.returncode, 7, out + errors)
        self.test.assertNotIn("finished", out)
        self.test.assertNotIn("Exception ignored", errors)
        self.test.assertNotIn("Traceback", errors)
        caught_at = float(out.split("interrupted at ", 1)[1].split()[0])
        return caught_at - sent, exited_after, out


class InterruptTest(unittest.TestCase):
    def test_ctrl_c_cancels_the_test_and_reaches_the_caller(self) -> None:
        # (function, its third argument): a long download, and a long series of probes
        # whose reports run on the main thread.
        for function, amount in (("download", 20000), ("upload", 20000), ("ping", 1000)):
            with self.subTest(function=function):
                child = Child(self, function, HOST, str(server.port), str(amount), "phase")
                child.expect("calling")
                child.expect("started")
                # The child reads the result, which waits for the cancelled test.
                _, exited_after, out = child.interrupt()
                self.assertLess(exited_after, 3.0)
                if function != "ping":
                    self.assertIn("phase error", out)

    def test_ctrl_c_is_prompt_in_every_wait_of_the_library(self) -> None:
        silent = fake_server("silent").start()
        blackhole = unanswered_port()
        self.addCleanup(silent.stop)
        self.addCleanup(blackhole.close)

        def until_accepted(child: Child, run: int) -> None:
            self.assertTrue(silent.wait_accepted(run + 1, timeout=10))

        def until_started(child: Child, run: int) -> None:
            child.expect("started")

        def a_while(child: Child, run: int) -> None:
            # Nothing to watch: a connection attempt to the black hole waits 3 s, so
            # 0.3 s after the call began it is surely waiting.
            time.sleep(0.3)

        Wait = Callable[[Child, int], None]
        cases: List["tuple[str, str, int, int, Wait, str]"] = [
            # (what, function, port, third argument, how to know it waits in the
            # library, option)
            ("a probe's reply from a silent server", "ping", silent.port, 10, until_accepted,
             ""),
            ("a probe, the signal taken by another thread", "ping", silent.port, 10,
             until_accepted, "elsewhere"),
            ("a connection that is never answered", "ping", blackhole.port, 10, a_while, ""),
            ("a full run on its first probe", "run_all", silent.port, 1000, until_accepted, ""),
            ("a progress callable on the calling thread", "ping", server.port, 1000,
             until_started, "slow"),
            ("a download", "download", server.port, 20000, until_started, ""),
            ("an upload", "upload", server.port, 20000, until_started, ""),
        ]
        runs_so_far = {silent.port: 0}
        for what, function, port, amount, wait, option in cases:
            with self.subTest(what):
                delays = []
                for _ in range(RUNS):
                    child = Child(self, function, HOST, str(port), str(amount), option)
                    child.expect("calling")
                    wait(child, runs_so_far.get(port, 0))
                    runs_so_far[port] = runs_so_far.get(port, 0) + 1
                    delays.append(child.interrupt()[0])
                median = statistics.median(delays)
                print(f"\nCtrl-C in {what}: KeyboardInterrupt after "
                      f"{', '.join(f'{d * 1000:.1f}' for d in delays)} ms", file=sys.stderr)
                self.assertLess(median, PROMPT_S, delays)

    def test_the_exit_waits_only_where_a_callback_could_still_run(self) -> None:
        silent = fake_server("silent").start()
        self.addCleanup(silent.stop)
        cases = [
            # (what, function, port, third argument, option, waits for the callable)
            # A probe waits 2 s for a reply that cannot call back: the exit goes at once.
            ("a probe's reply", "ping", silent.port, 10, "", False),
            # The progress thread is inside the callable: the exit lets it return.
            ("a download's callable", "download", server.port, 20000, "slow", True),
        ]
        for what, function, port, amount, option, waits in cases:
            with self.subTest(what):
                accepted = silent.accepted
                child = subprocess.Popen(
                    [sys.executable, "-c", EXIT_CHILD, function, HOST, str(port), str(amount), option],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                    stdin=subprocess.DEVNULL)
                self.addCleanup(child.kill)
                assert child.stdout is not None
                self.assertEqual(child.stdout.readline().strip(), "calling")
                if port == silent.port:
                    self.assertTrue(silent.wait_accepted(accepted + 1, timeout=10))
                else:
                    self.assertEqual(child.stdout.readline().strip(), "started")
                child.send_signal(signal.SIGINT)
                out, errors = child.communicate(timeout=20)
                self.assertNotIn("Traceback", errors)
                lines = out.split()
                self.assertIn("interrupted", lines, out + errors)
                waited = float(out.split("exit waited ", 1)[1].split()[0])
                if waits:
                    # The callable returned before the interpreter went on to end.
                    self.assertLess(out.index("left"), out.index("exit waited"), out)
                else:
                    self.assertLess(waited, EXIT_WAIT_S / 2, out)

    def test_a_handler_of_the_program_s_own_is_kept_and_may_cancel(self) -> None:
        child = subprocess.Popen(
            [sys.executable, "-c", OWN_HANDLER_CHILD, HOST, str(server.port)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
        self.addCleanup(child.kill)
        assert child.stdout is not None
        self.assertEqual(child.stdout.readline().strip(), "started")
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, errors = child.communicate(timeout=20)
        # The download asked for 20 s; the handler's cancel ended it.
        self.assertLess(time.monotonic() - sent, 3.0)
        self.assertEqual((child.returncode, out.split()), (0, ["handled", "True", "cancelled"]),
                         errors)

    def test_the_next_call_waits_for_the_interrupted_one_and_then_runs(self) -> None:
        silent = fake_server("silent").start()
        self.addCleanup(silent.stop)
        threads_before = thread_count()

        # This process interrupts itself once the probe waits for its reply.
        def interrupt_when_waiting() -> None:
            if silent.wait_accepted(1, timeout=10):
                os.kill(os.getpid(), signal.SIGINT)

        interrupter = threading.Thread(target=interrupt_when_waiting)
        interrupter.start()
        began = time.monotonic()
        interrupted_after: Optional[float] = None
        try:
            tarvik.ping(HOST, silent.port, 10)
        except KeyboardInterrupt:
            interrupted_after = time.monotonic() - began
        finally:
            interrupter.join(timeout=10)
        self.assertIsNotNone(interrupted_after, "the call was not interrupted")
        # The probe waits 2 s for its reply; the interrupt did not wait for that.
        self.assertLess(interrupted_after, 1.5)

        # The interrupted probe still waits for its reply, in the background. It
        # ends when the silent server lets go of the connection; only then may the
        # next call run.
        released_at: List[float] = []

        def release_later() -> None:
            time.sleep(0.5)
            released_at.append(time.monotonic())
            silent.release()

        releaser = threading.Thread(target=release_later)
        releaser.start()
        reports: List[float] = []
        try:
            mean = tarvik.ping(HOST, server.port, 2,
                               progress=lambda *report: reports.append(time.monotonic()))
        finally:
            releaser.join(timeout=10)
        self.assertGreater(mean, 0.0)
        self.assertEqual(len(reports), 2)
        self.assertGreater(reports[0], released_at[0])
        self.assertEqual(tarvik.result()["server"], f"{HOST}:{server.port}")
        self.assertEqual(tarvik.result()["phase"], "complete")
        # No worker, and no thread of the library, is left behind.
        self.assertEqual(thread_count_settled(threads_before), threads_before)


if __name__ == "__main__":
    unittest.main()
