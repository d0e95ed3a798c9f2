"""The test functions, the result snapshot and cancel.

The library runs one test at a time per process and does not guard against a
second one, so every test call here, and every read of the snapshot, holds
``_test_lock``: two Python threads that call at once take turns. The library
call itself releases the GIL (ctypes does that for every ``CDLL`` function), so
other Python threads go on running while a test measures.

``_state_lock`` is a second, short lock that only ties the start and the end of
a test to ``ActiveCall.current``, so that :func:`cancel` always reaches the test
that runs at that moment and never the next one.
"""

from __future__ import annotations

import json
import operator
import threading
from typing import Any, Callable, Optional, Tuple, cast

from ._errors import TarvikCancelled, TarvikError
from ._interrupt import run_interruptibly
from ._library import NO_TICK, library
from ._progress import TICK, ActiveCall, inside_callable
from ._types import ProgressCallable, Result

_test_lock = threading.Lock()
_state_lock = threading.Lock()

_C_INT_MIN = -(2**31)
_C_INT_MAX = 2**31 - 1

_CANCELLED = "Cancelled by user"


def _host_bytes(host: str) -> bytes:
    if not isinstance(host, str):
        raise TypeError(f"host must be a str, not {type(host).__name__}")
    if "\0" in host:
        raise ValueError("host must not contain a NUL character")
    return host.encode("utf-8")


def _c_int(name: str, value: int) -> int:
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if not _C_INT_MIN <= number <= _C_INT_MAX:
        raise ValueError(f"{name} must fit in a C int, got {number}")
    return number


def _check_not_in_callable(what: str) -> None:
    # A progress callable runs inside a library call; starting another test
    # from there, or waiting for the lock that its own caller holds, would
    # corrupt the library's state or wait forever.
    if inside_callable():
        raise RuntimeError(f"tarvik.{what}() cannot be called from a progress callable")


def _run(what: str, progress: Optional[ProgressCallable],
         start: Callable[[], Any]) -> Tuple[Any, bytes]:
    """Runs one library test under the binding's guards.

    Returns the library's result and the snapshot that the test left, read
    before another thread can start a test. Raises the progress callable's
    exception if it raised one, else :class:`TarvikError` if the test failed.
    """
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable")
    _check_not_in_callable(what)
    lib = library()
    call = ActiveCall(progress)
    with _test_lock:
        try:
            with _state_lock:
                # Each call starts re-armed: a cancel() aimed at an earlier test,
                # or a raising callable that cancelled it, must not fail this one.
                lib.tarvik_init()
                ActiveCall.current = call
            lib.tarvik_set_tick(TICK)
            value, interrupted = run_interruptibly(start)
        finally:
            lib.tarvik_set_tick(NO_TICK)
            with _state_lock:
                ActiveCall.current = None
        message = lib.tarvik_last_error().decode("utf-8", "replace")
        snapshot = lib.tarvik_result_json()
    if interrupted:
        # Ctrl-C cancelled the test; the caller sees it as Python shows Ctrl-C.
        raise KeyboardInterrupt
    if call.error is not None:
        error, call.error = call.error, None
        try:
            raise error
        finally:
            del error
    if value < 0:
        if not message and call.cancel_requested:
            # The full run fails without a message when it finds the cancel
            # flag after a stage that succeeded.
            message = _CANCELLED
        if message == _CANCELLED:
            raise TarvikCancelled(message)
        raise TarvikError(message or f"{what} failed")
    return value, snapshot


def _test(what: str, host: str, port: int, amount_name: str, amount: int,
          progress: Optional[ProgressCallable]) -> Tuple[Any, bytes]:
    """Checks the arguments of a test function and runs ``tarvik_<what>`` with
    them under :func:`_run`'s guards; ``amount`` is its third argument."""
    host_text = _host_bytes(host)
    port_number = _c_int("port", port)
    if not 1 <= port_number <= 65535:
        raise ValueError(f"port must be from 1 to 65535, got {port_number}")
    third = _c_int(amount_name, amount)
    function = getattr(library(), f"tarvik_{what}")
    return _run(what, progress, lambda: function(host_text, port_number, third))


def _parse(snapshot: bytes) -> Result:
    try:
        return cast(Result, json.loads(snapshot.decode("utf-8")))
    except ValueError as exc:
        raise TarvikError(f"the result snapshot is not valid JSON: {exc}") from None


def ping(host: str, port: int, count: int, *, progress: Optional[ProgressCallable] = None) -> float:
    """Measures latency with ``count`` probes, each on a fresh TCP connection.

    Returns the mean probe time in milliseconds, connection set-up included;
    the jitter is in :func:`result`. ``count`` is clamped to 1..1000 by the
    library. ``progress``, if given, is called as ``("ping", percent, 0.0)``
    after each probe, on this thread.

    Raises :class:`TarvikError` with the library's message on failure, or the
    exception that ``progress`` raised (see :mod:`tarvik` for both rules).
    """
    value, _ = _test("ping", host, port, "count", count, progress)
    return cast(float, value)


def download(host: str, port: int, duration_ms: int, *,
             progress: Optional[ProgressCallable] = None) -> float:
    """Measures download throughput: the server streams for ``duration_ms`` ms.

    Returns the throughput in Mbit/s (10**6 bits per second). ``progress``, if
    given, receives ``("download", percent, rate so far)`` about every 100 ms on
    the library's progress thread, then ``("download", 100, result)`` once on
    this thread when the test succeeds.

    Raises :class:`TarvikError` with the library's message on failure, or the
    exception that ``progress`` raised.
    """
    value, _ = _test("download", host, port, "duration_ms", duration_ms, progress)
    return cast(float, value)


def upload(host: str, port: int, duration_ms: int, *,
           progress: Optional[ProgressCallable] = None) -> float:
    """Measures upload throughput: this process streams for ``duration_ms`` ms.

    Returns the throughput in Mbit/s. ``progress`` is called as for
    :func:`download`, with the phase ``"upload"``.

    Raises :class:`TarvikError` with the library's message on failure, or the
    exception that ``progress`` raised.
    """
    value, _ = _test("upload", host, port, "duration_ms", duration_ms, progress)
    return cast(float, value)


def run_all(host: str, port: int, duration_ms: int, *,
            progress: Optional[ProgressCallable] = None) -> Result:
    """Runs latency (10 probes), then download, then upload, each throughput
    stage lasting ``duration_ms`` ms.

    Returns the result snapshot, as :func:`result` does, with all the figures
    of the run. ``progress`` receives the reports of the three stages in turn
    and ends with ``("complete", 100, 0.0)``.

    Raises :class:`TarvikError` with the message of the stage that failed
    (``"Cancelled by user"`` after :func:`cancel`), or the exception that
    ``progress`` raised.
    """
    _, snapshot = _test("run_all", host, port, "duration_ms", duration_ms, progress)
    return _parse(snapshot)


def result() -> Result:
    """Returns the latest results as a dict; ``{}`` before the first test.

    Keys: ``server`` ("host:port"), ``ping_ms``, ``jitter_ms``,
    ``download_mbps``, ``upload_mbps``, ``duration_ms`` and ``phase``. Results
    add up across tests against the same server; another server starts a
    fresh record.

    While another thread runs a test this waits for it to end. From inside a
    progress callable it reads at once: the library does not rewrite the
    snapshot while it reports.
    """
    lib = library()
    if inside_callable():
        text = lib.tarvik_result_json()
    else:
        with _test_lock:
            text = lib.tarvik_result_json()
    return _parse(text)


def cancel() -> bool:
    """Asks the test that runs now, on any thread, to stop; returns at once.

    The test then raises :class:`TarvikCancelled` (a :class:`TarvikError`
    with the message ``"Cancelled by user"``) in its own
    thread (a throughput test stops within about 20 ms; a latency probe that
    is under way finishes first), and its progress callable is not called
    again. May be called from any thread and from a progress callable.
    Returns True when a test was running and has been
    asked to stop, False when no test was running: a cancel never reaches a
    test that starts later, since each test call starts re-armed.
    """
    lib = library()
    with _state_lock:
        call = ActiveCall.current
        if call is None:
            return False
        call.cancel_requested = True
        lib.tarvik_cancel()
    return True
