"""Every library call runs on a worker thread while its caller waits in slices.

Why: a thread inside a ctypes call runs no Python code, and CPython runs
signal handlers only on the main thread, between bytecodes. A test made on
the main thread itself would hold Ctrl-C back until the library returned, and
the library looks at its cancel flag only between its steps: a connection
attempt waits up to 3 s per address and a probe up to 2 s for its reply. So
the caller's thread stays in Python, waiting for the worker at most
``WAIT_SLICE_S`` at a time, and the ``KeyboardInterrupt`` of Ctrl-C (or any
exception that a signal handler raises) reaches it within a slice. The call
is then cancelled and left to finish on its worker, within the library's
limits, and the exception goes on to the caller at once.

The turn: the library runs one test at a time per process, so a worker holds
``_turn`` for the whole of its call. Only worker threads take and give back
that lock, never a caller, so no exception can arrive between taking it and
the code that gives it back. A call interrupted while its worker waits for the
turn is skipped once the turn comes; the next call after an interrupted one
waits, through the turn, until the interrupted one has finished.

Reports made on the worker's own thread (latency probes, closing reports) are
handed to the caller's thread and run there while the worker waits, so a
progress callable runs where it always has, and a ``KeyboardInterrupt`` that
lands inside it is an exception of the callable like any other.

Workers are daemon threads, and each is joined: by its caller when the call
returned, else by the worker of the next call as soon as that one has the
turn. Daemon, because an interpreter that exits right after Ctrl-C must not
wait for a call that was given up (a name lookup has no limit of ours at
all). At exit, a call still running is cancelled and the progress callback
is removed from the library, so that no later report calls into Python. The
exit then waits only where a callback could still run: for a throughput test,
whose library thread may be inside a report (the progress callable runs right
there), at most ``EXIT_WAIT_S`` for the call, long enough for the cancelled
test to stop that thread; otherwise (a latency test, whose reports come on the
worker and are handed to a caller who is gone) only while a report is under
way, and not at all for a probe that waits for its reply.
"""

from __future__ import annotations

import atexit
import queue
import threading
import time
from typing import Callable, Generic, Optional, Tuple, TypeVar, Union, cast

from ._library import NO_TICK, is_loaded, library
from ._progress import ActiveCall, run_report, set_hand_off

T = TypeVar("T")

#: The longest the caller waits at a time, and so the longest that a signal
#: handler of Python's waits to run while a call is under way.
WAIT_SLICE_S = 0.05

#: How long the interpreter's exit waits for a call that was given up.
EXIT_WAIT_S = 0.5

_turn = threading.Lock()
# The worker that holds the turn, and the last one that took it (joined by the next).
_running: Optional[threading.Thread] = None
_last_worker: Optional[threading.Thread] = None

_DONE = object()
# A report on its way to the caller's thread, and the queue its answer goes back on.
_Report = Tuple[ActiveCall, bytes, int, float, "queue.SimpleQueue[None]"]


class _Job(Generic[T]):
    """One library call, the worker that runs it and what its caller waits for."""

    def __init__(self, body: Callable[[], T], call: Optional[ActiveCall]) -> None:
        self._body = body
        self._call = call
        self._events: "queue.SimpleQueue[Union[_Report, object]]" = queue.SimpleQueue()
        # Set when the caller stopped waiting; read by the worker between its steps.
        self.abandoned = False
        self.value: Optional[T] = None
        self.failure: Optional[BaseException] = None

    # The worker's side.

    def work(self) -> None:
        global _running, _last_worker
        with _turn:
            previous, _last_worker = _last_worker, threading.current_thread()
            if previous is not None:
                previous.join()  # It has given the turn back and is ending.
            _running = threading.current_thread()
            try:
                if not self.abandoned:
                    set_hand_off(self._hand_off)
                    self.value = self._body()
            except BaseException as exc:  # noqa: BLE001 - raised in the caller's thread
                self.failure = exc
            finally:
                set_hand_off(None)
                _running = None
        self._events.put(_DONE)

    def _hand_off(self, call: ActiveCall, phase: bytes, percent: int, value: float) -> None:
        if self.abandoned:
            library().tarvik_cancel()  # Repeated for the full run, which clears it.
            return
        answered: "queue.SimpleQueue[None]" = queue.SimpleQueue()
        self._events.put((call, phase, percent, value, answered))
        while not self.abandoned:
            try:
                answered.get(timeout=WAIT_SLICE_S)
                return
            except queue.Empty:
                continue

    # The caller's side.

    def wait(self) -> None:
        while True:
            try:
                event = self._events.get(timeout=WAIT_SLICE_S)
            except queue.Empty:
                continue
            if event is _DONE:
                return
            call, phase, percent, value, answered = cast(_Report, event)
            try:
                run_report(call, phase, percent, value)
            finally:
                answered.put(None)

    def abandon(self) -> None:
        self.abandoned = True
        if self._call is not None:
            self._call.request_cancel()


def run(body: Callable[[], T], call: Optional[ActiveCall] = None) -> T:
    """Runs ``body`` on a worker thread in the library's turn and returns what
    it returned; ``call`` is the test it runs, whose reports come to this thread.

    An exception raised in this thread meanwhile (``KeyboardInterrupt``) cancels
    the call, leaves it to finish on its worker and is raised at once.
    """
    job: _Job[T] = _Job(body, call)
    worker = threading.Thread(target=job.work, name="tarvik-call", daemon=True)
    try:
        worker.start()
        job.wait()
        worker.join()
    except BaseException:
        job.abandon()
        raise
    if job.failure is not None:
        failure, job.failure = job.failure, None
        try:
            raise failure
        finally:
            del failure
    return cast(T, job.value)


def _end_at_exit() -> None:
    worker = _running
    if worker is None or not is_loaded():
        return
    call = ActiveCall.current
    if call is not None:
        call.request_cancel()
    library().tarvik_set_tick(NO_TICK)
    if call is None:
        return  # no test in the library: nothing can call back
    if call.streaming:
        worker.join(EXIT_WAIT_S)
        return
    until = time.monotonic() + EXIT_WAIT_S
    while call.reports_running > 0 and worker.is_alive() and time.monotonic() < until:
        worker.join(WAIT_SLICE_S / 10)


atexit.register(_end_at_exit)
