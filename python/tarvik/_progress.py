"""The bridge between the library's progress callback and a Python callable.

The library has one process-wide callback pointer and no user-data argument,
so the binding registers one C callback, ``TICK``, for the length of each test
and routes its reports to the test that runs now, ``ActiveCall.current``.
``TICK`` is a module global: the ctypes object, and with it the C function
pointer that the library holds, lives as long as the interpreter, so the
library can never call freed memory. The binding still removes the pointer
after every test, so that a reload of this module cannot leave the library
holding a stale one.

The library makes its reports on the thread that runs the call (latency
probes, closing reports) and on its own progress thread (reports during a
throughput test). The binding runs each call on a worker thread
(``_worker``), which installs a hand-off for its reports: they are run on the
caller's thread, where they always ran, while the worker waits. Reports from
the progress thread run right there. ctypes takes the GIL for each one.
"""

from __future__ import annotations

import threading
from typing import Callable, List, Optional, Tuple

from ._library import TICK_FN, library
from ._types import ProgressCallable

_thread_state = threading.local()

#: Ties the start and the end of a test to ``ActiveCall.current``, so that a
#: cancel always reaches the test that runs at that moment and never the next one.
#: Re-entrant: a signal handler that calls cancel() may run on the main thread
#: while that thread is inside cancel() already.
STATE_LOCK = threading.RLock()

#: More periodic reports than the longest test makes; a guard, not a limit in practice.
MAX_REPORTS = 100000

#: What a worker does with a report made on its own thread: (call, phase, percent, value).
HandOff = Callable[["ActiveCall", bytes, int, float], None]


def inside_callable() -> bool:
    """True while this thread is running a caller's progress callable."""
    return bool(getattr(_thread_state, "in_callable", False))


def set_hand_off(hand_off: Optional[HandOff]) -> None:
    """Sends the reports made on this thread to ``hand_off`` (None: runs them here)."""
    _thread_state.hand_off = hand_off


class ActiveCall:
    """What the binding knows about the one test that runs now.

    ``current`` is set and cleared under ``STATE_LOCK``; the callback reads it
    without that lock, which the GIL makes safe for a single attribute read.
    """

    current: Optional["ActiveCall"] = None

    def __init__(self, progress: Optional[ProgressCallable], what: str = "") -> None:
        self.progress = progress
        self.what = what
        # True once the library may have its progress thread, which calls in from a
        # thread of its own: from the start of a download or upload, and in a full
        # run once its latency stage is over. Until then every report comes on the
        # worker's thread, handed to the caller.
        self.streaming = what in ("download", "upload")
        # Reports inside this module now (they never overlap, so one writer at a time).
        self.reports_running = 0
        # The first exception raised by ``progress``; it ends the test and is
        # raised again in the caller's thread once the library has returned.
        self.error: Optional[BaseException] = None
        # Set by cancel() and when the caller stopped waiting; every later report
        # repeats the library's cancel, because the full run clears the library's
        # flag when it starts.
        self.cancel_requested = False
        # The rate of the last report that saw data move (Mbit/s): the figure of the
        # part of a stream that ran, should the library fail it later.
        self.last_rate = 0.0
        # The periodic reports of a stream, as (percent, Mbit/s so far), the first
        # MAX_REPORTS of them: what moved when, against which its end is judged.
        self.reports: List[Tuple[int, float]] = []

    def begin(self) -> None:
        """Re-arms the library and makes this the test that runs now."""
        lib = library()
        with STATE_LOCK:
            # Each call starts re-armed: a cancel() aimed at an earlier test, or a
            # raising callable that cancelled it, must not fail this one.
            lib.tarvik_init()
            ActiveCall.current = self
            if self.cancel_requested:
                # Given up before it began: the re-arming above must not undo that.
                lib.tarvik_cancel()

    def end(self) -> None:
        with STATE_LOCK:
            ActiveCall.current = None

    def request_cancel(self) -> bool:
        """Cancels this test if it runs now; True if it did."""
        self.cancel_requested = True
        with STATE_LOCK:
            if ActiveCall.current is not self:
                return False
            library().tarvik_cancel()
        return True


def _deliver(call: ActiveCall, phase: bytes, percent: int, value: float) -> None:
    # A cancelled test, and so one whose callable has raised, gets no more calls.
    if call.cancel_requested:
        library().tarvik_cancel()
        return
    if call.progress is None:
        return
    _thread_state.in_callable = True
    try:
        call.progress(phase.decode("ascii", "replace"), percent, value)
    finally:
        _thread_state.in_callable = False


def _keep(call: ActiveCall, exc: BaseException) -> None:
    # The first exception ends the test; it is raised in the caller's thread once
    # the library has returned.
    if call.error is None:
        call.error = exc
    call.cancel_requested = True
    library().tarvik_cancel()


def run_report(call: ActiveCall, phase: bytes, percent: int, value: float) -> None:
    """Runs one report's callable on this thread; an exception it raises is
    kept in ``call.error`` and cancels the test, and nothing escapes."""
    try:
        _deliver(call, phase, percent, value)
    except BaseException as exc:  # noqa: BLE001 - kept and raised again later
        _keep(call, exc)


def _on_tick(phase: bytes, percent: int, value: float) -> None:
    # Nothing may escape from here: ctypes would print the exception and drop it.
    call = ActiveCall.current
    if call is None:
        return
    if call.what == "run_all" and (phase != b"ping" or percent >= 100):
        call.streaming = True
    if value > 0.0 and 0 < percent < 100:
        call.last_rate = value
    if 0 < percent < 100 and len(call.reports) < MAX_REPORTS:
        call.reports.append((percent, value))
    call.reports_running += 1
    try:
        _report(call, phase, percent, value)
    finally:
        call.reports_running -= 1


def _report(call: ActiveCall, phase: bytes, percent: int, value: float) -> None:
    hand_off: Optional[HandOff] = getattr(_thread_state, "hand_off", None)
    if hand_off is None or call.progress is None:
        # Without a callable a report only repeats a cancel, which needs no thread.
        run_report(call, phase, percent, value)
        return
    try:
        hand_off(call, phase, percent, value)
    except BaseException as exc:  # noqa: BLE001 - kept and raised again later
        _keep(call, exc)


TICK = TICK_FN(_on_tick)
