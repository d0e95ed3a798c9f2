"""Types that the binding's functions take and return."""

from __future__ import annotations

from typing import Callable, TypedDict

#: A progress callable receives ``(phase, percent, value)``: the phase word
#: ("ping", "download", "upload" or "complete"), the progress of the current
#: test from 0 to 100, and a rate in Mbit/s (0.0 where the report has none).
#: Whatever it returns is ignored.
ProgressCallable = Callable[[str, int, float], object]


class Result(TypedDict, total=False):
    """The latest results, as :func:`tarvik.result` returns them.

    Every key is present once a test has run; before the first test of the
    process the dictionary is empty.
    """

    server: str
    ping_ms: float
    jitter_ms: float
    download_mbps: float
    upload_mbps: float
    duration_ms: int
    phase: str
