"""The test functions, the result snapshot and cancel.

Each library call runs on a worker thread of its own (``_worker``), in the
library's turn: the library runs one test at a time per process and does not
guard against a second one, so two Python threads that call at once take
turns, and a read of the snapshot waits for a running test. The caller's
thread waits for its worker in short slices, so Ctrl-C reaches it at once.
"""

from __future__ import annotations

import json
import time
from typing import Any, Callable, Optional, Tuple, cast

from . import _arguments as check
from ._error_kinds import message_of
from ._errors import TarvikCancelled, TarvikCutShort, TarvikError
from ._library import NO_TICK, library
from ._progress import STATE_LOCK, TICK, ActiveCall, inside_callable
from ._types import ProgressCallable, Result
from ._worker import run

_CANCELLED = message_of("TARVIK_ERR_CANCELLED")


def _check_not_in_callable(what: str) -> None:
    # A progress callable runs inside a library call; starting another test
    # from there, or waiting for the turn that its own test holds, would
    # corrupt the library's state or wait forever.
    if inside_callable():
        raise RuntimeError(f"tarvik.{what}() cannot be called from a progress callable")


# The library's failures in the middle of a stream, by test: after data had moved,
# the stream was cut short rather than never started.
_TRANSFER_FAILURES = {
    "download": (message_of("TARVIK_ERR_RECV_FAILED"),),
    "upload": (message_of("TARVIK_ERR_SEND_FAILED"),),
}


def _run(what: str, progress: Optional[ProgressCallable],
         start: Callable[[], Any], stream_ms: int = 0) -> Tuple[Any, bytes, float, ActiveCall]:
    """Runs one library test under the binding's guards.

    Returns the library's result, the snapshot that the test left, read
    before another thread can start a test, how long the library call took in
    ms, and what the binding saw of its progress reports. Raises the progress callable's
    exception if it raised one, else :class:`TarvikError` if the test failed,
    and ``KeyboardInterrupt`` at once on Ctrl-C. A stream of ``stream_ms``
    that the library failed in the middle, after a progress report had seen
    data move, raises :class:`TarvikCutShort` with that report's figure.
    """
    _check_not_in_callable(what)
    lib = library()
    call = ActiveCall(progress, what)

    def in_turn() -> Tuple[Any, str, bytes, float]:
        call.begin()
        try:
            lib.tarvik_set_tick(TICK)
            began = time.monotonic()
            value = start()
            took_ms = (time.monotonic() - began) * 1000.0
        finally:
            lib.tarvik_set_tick(NO_TICK)
            call.end()
        message = lib.tarvik_last_error().decode("utf-8", "replace")
        return value, message, lib.tarvik_result_json(), took_ms

    value, message, snapshot, took_ms = run(in_turn, call)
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
        if message in _TRANSFER_FAILURES.get(what, ()) and call.last_rate > 0.0:
            raise TarvikCutShort(call.last_rate, took_ms, stream_ms)
        raise TarvikError(message or f"{what} failed")
    return value, snapshot, took_ms, call


def _test(what: str, host: str, port: int, amount: int,
          progress: Optional[ProgressCallable]) -> Tuple[Any, bytes, float, ActiveCall]:
    """Checks the arguments of a test function and runs ``tarvik_<what>`` with
    them under :func:`_run`'s guards; ``amount`` is its third argument, the
    number of probes for ``ping`` and the test length for the others."""
    host_text = check.host_bytes(host)
    port_number = check.port_number(port)
    third = check.probe_count(amount) if what == "ping" else check.duration_ms(amount)
    check.progress_callable(progress)
    function = getattr(library(), f"tarvik_{what}")
    return _run(what, progress, lambda: function(host_text, port_number, third),
                third if what in _TRANSFER_FAILURES else 0)


# A stream that ends before this share of its length was cut short; the slack covers
# the connection set-up that the time around the call includes. The command's rule.
_CUT_SHORT_SHARE = 0.95

# A stream has nearly stopped when its second half moved both less than a quarter of
# what its first half moved and less than 256 kbit/s: the command's rule, read from the
# last progress report of the first half.
_STALL_GROWTH = 1.25
_STALLED_BELOW_BYTES_PER_S = 32000.0


def _stalled_after_ms(call: ActiveCall, mbps: float, duration_ms: int) -> Optional[float]:
    """When a stream that ran its length nearly stopped (ms into it: the first
    report that had most of what it moved), or None when it did not, or when it
    cannot be judged (no report of its first half saw data)."""
    def moved(rate: float, ms: float) -> float:
        return rate * 1e6 / 8.0 * ms / 1000.0

    half = [(p, v) for p, v in call.reports if p <= 50]
    if not half:
        return None
    percent, half_mbps = half[-1]
    half_ms = percent / 100.0 * duration_ms
    half_bytes = moved(half_mbps, half_ms)
    if half_bytes <= 0.0:
        return None
    total = moved(mbps, duration_ms)
    rest_s = (duration_ms - half_ms) / 1000.0
    if rest_s <= 0.0 or total >= _STALL_GROWTH * half_bytes or \
            total - half_bytes >= _STALLED_BELOW_BYTES_PER_S * rest_s:
        return None
    for p, v in call.reports:
        if moved(v, p / 100.0 * duration_ms) >= total / _STALL_GROWTH:
            return p / 100.0 * duration_ms
    return half_ms


# A stream from a real server carries more than this within its first moments: one
# that ended early with less did not come from one (a web server's error page). The
# command's rule too.
_TOO_FEW_BYTES = 65536.0


def _stream(what: str, host: str, port: int, duration_ms: int,
            progress: Optional[ProgressCallable]) -> float:
    """A download or upload, judged as the ``tarvik`` command judges it: one that
    moved nothing raises :class:`TarvikError` of kind ``"no_data"``, one whose
    data nearly stopped raises it of kind ``"stalled"``, one that ended well
    before its length raises :class:`TarvikCutShort`, or
    :class:`TarvikError` of kind ``"protocol"`` when what it moved is less than a
    tarvik server sends at once (a web server's error page)."""
    value, _, took_ms, call = _test(what, host, port, duration_ms, progress)
    mbps = cast(float, value)
    if mbps <= 0.0:
        raise TarvikError(f"no data from {host}:{port}", "no_data")
    if took_ms >= _CUT_SHORT_SHARE * duration_ms:
        stalled_ms = _stalled_after_ms(call, mbps, duration_ms)
        if stalled_ms is not None:
            raise TarvikError(f"the data {'from' if what == 'download' else 'to'} {host}:{port} "
                              f"nearly stopped after the first {stalled_ms / 1000.0:.2f} s of "
                              f"{duration_ms / 1000.0:.2f} s", "stalled")
        return mbps
    moved = mbps * 1e6 / 8.0 * took_ms / 1000.0
    if moved < _TOO_FEW_BYTES:
        raise TarvikError(f"{host}:{port} sent {moved:.0f} bytes and closed: it does not "
                          "behave like a tarvik server", "protocol")
    raise TarvikCutShort(mbps, took_ms, duration_ms)


def _parse(snapshot: bytes) -> Result:
    try:
        return cast(Result, json.loads(snapshot.decode("utf-8")))
    except ValueError as exc:
        raise TarvikError(f"the result snapshot is not valid JSON: {exc}") from None


def ping(host: str, port: int, count: int, *, progress: Optional[ProgressCallable] = None) -> float:
    """Measures latency with ``count`` probes (1 to 1000), each on a fresh TCP
    connection.

    Returns the mean probe time in milliseconds, connection set-up included;
    the jitter is in :func:`result`. ``progress``, if given, is called as
    ``("ping", percent, 0.0)`` after each probe, on this thread.

    Raises :class:`TarvikError` with the library's message on failure, or the
    exception that ``progress`` raised (see :mod:`tarvik` for both rules);
    ``KeyboardInterrupt`` within a fraction of a second of Ctrl-C, even while
    a probe waits for its reply.
    """
    value, _, _, _ = _test("ping", host, port, count, progress)
    return cast(float, value)


def download(host: str, port: int, duration_ms: int, *,
             progress: Optional[ProgressCallable] = None) -> float:
    """Measures download throughput: the server streams for ``duration_ms`` ms
    (at least 1).

    Returns the throughput in Mbit/s (10**6 bits per second). ``progress``, if
    given, receives ``("download", percent, rate so far)`` about every 100 ms on
    the library's progress thread, then ``("download", 100, result)`` once on
    this thread when the test succeeds.

    Raises :class:`TarvikError` with the library's message on failure, or the
    exception that ``progress`` raised; ``KeyboardInterrupt`` on Ctrl-C. Where
    the library passed the test, a download that received nothing raises
    :class:`TarvikError` of kind ``"no_data"``, and one that ended well before
    ``duration_ms`` raises :class:`TarvikCutShort`, which carries the figure of
    the part that ran and how long it ran: a figure is returned only for a
    stream that ran its length.
    """
    return _stream("download", host, port, duration_ms, progress)


def upload(host: str, port: int, duration_ms: int, *,
           progress: Optional[ProgressCallable] = None) -> float:
    """Measures upload throughput: this process streams for ``duration_ms`` ms
    (at least 1).

    Returns the throughput in Mbit/s. ``progress`` is called as for
    :func:`download`, with the phase ``"upload"``.

    Raises as :func:`download` does: :class:`TarvikError` with the library's
    message, of kind ``"no_data"`` when no byte was taken, or
    :class:`TarvikCutShort` when the stream ended well before ``duration_ms``.
    """
    return _stream("upload", host, port, duration_ms, progress)


def run_all(host: str, port: int, duration_ms: int, *,
            progress: Optional[ProgressCallable] = None) -> Result:
    """Runs latency (10 probes), then download, then upload, each throughput
    stage lasting ``duration_ms`` ms (at least 1).

    Returns the result snapshot, as :func:`result` does, with all the figures
    of the run. ``progress`` receives the reports of the three stages in turn
    and ends with ``("complete", 100, 0.0)``.

    Raises :class:`TarvikError` with the message of the stage that failed
    (``"Cancelled by user"`` after :func:`cancel`), or the exception that
    ``progress`` raised; ``KeyboardInterrupt`` on Ctrl-C.
    """
    _, snapshot, _, _ = _test("run_all", host, port, duration_ms, progress)
    return _parse(snapshot)


def result() -> Result:
    """Returns the latest results as a dict; ``{}`` before the first test.

    Keys: ``server`` ("host:port"), ``ping_ms``, ``jitter_ms``,
    ``download_mbps``, ``upload_mbps``, ``duration_ms`` and ``phase``. Results
    add up across tests against the same server; another server starts a
    fresh record.

    While a test runs (on another thread, or one given up at Ctrl-C that is
    still finishing) this waits for it to end. From inside a progress callable
    it reads at once: the library does not rewrite the snapshot while it
    reports.
    """
    lib = library()
    if inside_callable():
        return _parse(lib.tarvik_result_json())
    return _parse(run(lib.tarvik_result_json))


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
    library()
    with STATE_LOCK:
        call = ActiveCall.current
    return call is not None and call.request_cancel()
