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
  text; a cancelled test raises its subclass :class:`TarvikCancelled`.
  Arguments of the wrong type raise ``TypeError``; a host with a NUL
  character, a port outside 1 to 65535 or a number that does not fit in a C
  int raises ``ValueError``, before any connection is made.
  Values that the library itself refuses (an empty host, a duration of 0)
  raise :class:`TarvikError` with the library's message.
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
* Ctrl-C during a test on the main thread cancels it at once (a throughput
  test within about 20 ms) and raises ``KeyboardInterrupt`` in the caller, as
  long as SIGINT has Python's default handler.
"""

from __future__ import annotations

from ._errors import TarvikCancelled, TarvikError
from ._library import load
from ._measure import cancel, download, ping, result, run_all, upload
from ._types import ProgressCallable, Result

__version__ = "1.0.0"

__all__ = [
    "ProgressCallable",
    "Result",
    "TarvikCancelled",
    "TarvikError",
    "cancel",
    "download",
    "load",
    "ping",
    "result",
    "run_all",
    "upload",
]
