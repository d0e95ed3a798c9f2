"""The bridge between the library's progress callback and a Python callable.

The library has one process-wide callback pointer and no user-data argument,
so the binding registers one C callback, ``TICK``, for the length of each test
and routes its reports to the test that runs now, ``ActiveCall.current``.
``TICK`` is a module global: the ctypes object, and with it the C function
pointer that the library holds, lives as long as the interpreter, so the
library can never call freed memory. The binding still removes the pointer
after every test, so that a reload of this module cannot leave the library
holding a stale one.

Reports arrive on the caller's thread (latency probes, closing reports) and on
the library's progress thread (reports during a throughput test). ctypes takes
the GIL for each one.
"""

from __future__ import annotations

import threading
from typing import Optional

from ._library import TICK_FN, library
from ._types import ProgressCallable

_thread_state = threading.local()


def inside_callable() -> bool:
    """True while this thread is running a caller's progress callable."""
    return bool(getattr(_thread_state, "in_callable", False))


class ActiveCall:
    """What the binding knows about the one test that runs now.

    ``current`` is set and cleared under the binding's state lock; the
    callback reads it without that lock, which the GIL makes safe for a single
    attribute read.
    """

    current: Optional["ActiveCall"] = None

    def __init__(self, progress: Optional[ProgressCallable]) -> None:
        self.progress = progress
        # The first exception raised by ``progress``; it ends the test and is
        # raised again in the caller's thread once the library has returned.
        self.error: Optional[BaseException] = None
        # Set by cancel(); every later report repeats the library's cancel,
        # because the full run clears the library's flag when it starts.
        self.cancel_requested = False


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


def _on_tick(phase: bytes, percent: int, value: float) -> None:
    # Nothing may escape from here: ctypes would print the exception and drop
    # it. A KeyboardInterrupt can also arrive here, when the report runs on the
    # main thread, and is kept like any other exception.
    call = ActiveCall.current
    if call is None:
        return
    try:
        _deliver(call, phase, percent, value)
    except BaseException as exc:  # noqa: BLE001 - kept and raised again later
        if call.error is None:
            call.error = exc
        call.cancel_requested = True
        library().tarvik_cancel()


TICK = TICK_FN(_on_tick)
