"""Python binding of the tarvik network-path measurement library.

Measures latency, jitter and TCP throughput between this machine and a tarvik
test server::

    import tarvik
    print(tarvik.ping("127.0.0.1", 9000, 10), "ms")
    print(tarvik.download("127.0.0.1", 9000, 2000), "Mbit/s")
    print(tarvik.result())

The library (``libtarvik.so``) is loaded with ctypes on first use; see
:func:`load` for where it is looked for.

Rules that hold for every test function (:func:`ping`, :func:`download`,
:func:`upload`, :func:`run_all`):

* Failures raise :class:`TarvikError`, whose ``message`` is the library's own
  text and whose ``kind`` is one word for what went wrong (``"refused"``,
  ``"timeout"``, ``"resolve"``, ``"closed"``, ``"reset"``, ``"cancelled"``,
  ``"other"``; the whole set is :data:`ERROR_KINDS`, the table in
  :class:`TarvikError`);
  a cancelled test raises its subclass :class:`TarvikCancelled`.
* A figure is returned only for a test that measured what it was asked to:
  a download or upload that moved nothing raises :class:`TarvikError` of kind
  ``"no_data"``, and one that ended well before its length raises
  :class:`TarvikCutShort` with the figure of the part that ran (``mbps``)
  and how long it ran (``ran_ms``). The library itself returns a figure in
  both cases; the binding looks at it as the ``tarvik`` command does.
* Arguments are checked before the library is called, so a refused call
  connects nowhere and changes nothing: a value of the wrong type raises
  ``TypeError``; a value outside what the test takes raises ``ValueError``
  (an empty host or one with a NUL character, a port outside 1 to 65535, a
  count of probes outside 1 to 1000, a test length below 1 ms or beyond a C
  int).
* One test runs at a time per process. Two threads that call at once take
  turns; :func:`result` also waits for a running test.
* Each call starts by re-arming the library (``tarvik_init``): a cancel meant
  for an earlier test never fails a later one. :func:`cancel` stops only the
  test that runs at that moment.
* ``progress``, if given, is called as ``progress(phase, percent, value)``
  from the library's threads: on the calling thread for latency probes and
  closing reports, on the library's progress thread during a throughput
  test. Calls never overlap. Inside it only :func:`cancel` and :func:`result`
  may be called; a test function raises ``RuntimeError`` there.
* If ``progress`` raises, it is not called again, the test is cancelled, and
  once the library has returned the same exception is raised in the caller's
  thread, in place of the library's result or error. An exception from the
  very last report of a test (whose result was already stored) is raised
  all the same.
* Ctrl-C during a test raises ``KeyboardInterrupt`` in the caller within a
  fraction of a second (the binding waits for the library in 50 ms slices),
  even while the library waits on a connection or a probe's reply. The test
  is cancelled and finishes in the background within the library's own limits
  (a connection attempt waits up to 3 s per address, a probe up to 2 s for its
  reply); the next call, and :func:`result`, wait for it first. This holds
  for a test on the main thread while SIGINT has Python's default handler. A
  handler of the program's own is kept and runs during the test too; it may
  call :func:`cancel`, and an exception that it raises ends the wait like
  ``KeyboardInterrupt``.
"""

from __future__ import annotations

from ._error_kinds import ERROR_KINDS
from ._errors import TarvikCancelled, TarvikCutShort, TarvikError
from ._library import load
from ._measure import cancel, download, ping, result, run_all, upload
from ._types import ProgressCallable, Result

__version__ = "1.0.0"

__all__ = [
    "ERROR_KINDS",
    "ProgressCallable",
    "Result",
    "TarvikCancelled",
    "TarvikCutShort",
    "TarvikError",
    "cancel",
    "download",
    "load",
    "ping",
    "result",
    "run_all",
    "upload",
]
