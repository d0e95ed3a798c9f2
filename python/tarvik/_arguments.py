"""The checks of the test functions' arguments, made before any library call.

One rule for all of them: a value of the wrong type raises ``TypeError``, a
value of the right type outside what the test can take raises ``ValueError``,
and neither reaches the library, so a refused call connects nowhere and leaves
the result snapshot and the last message as they were.
"""

from __future__ import annotations

import operator
from typing import Optional

from ._types import ProgressCallable

PORT_MIN, PORT_MAX = 1, 65535
#: The library's own bounds on the number of latency probes.
COUNT_MIN, COUNT_MAX = 1, 1000
#: A test length is a C int of milliseconds, at least 1.
DURATION_MIN_MS, DURATION_MAX_MS = 1, 2**31 - 1


def _integer(name: str, value: int) -> int:
    # A bool is an int to Python, but True is no port, count or length.
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None


def _in_range(name: str, value: int, low: int, high: int) -> int:
    number = _integer(name, value)
    if not low <= number <= high:
        raise ValueError(f"{name} must be from {low} to {high}, got {number}")
    return number


def host_bytes(host: str) -> bytes:
    """The host as the library takes it: UTF-8, not empty, without NUL."""
    if not isinstance(host, str):
        raise TypeError(f"host must be a str, not {type(host).__name__}")
    if not host:
        raise ValueError("host must not be empty")
    if "\0" in host:
        raise ValueError("host must not contain a NUL character")
    try:
        return host.encode("utf-8")
    except UnicodeEncodeError as exc:
        raise ValueError(f"host is not valid text: {exc.reason}") from None


def port_number(port: int) -> int:
    return _in_range("port", port, PORT_MIN, PORT_MAX)


def probe_count(count: int) -> int:
    return _in_range("count", count, COUNT_MIN, COUNT_MAX)


def duration_ms(duration: int) -> int:
    return _in_range("duration_ms", duration, DURATION_MIN_MS, DURATION_MAX_MS)


def progress_callable(progress: Optional[ProgressCallable]) -> Optional[ProgressCallable]:
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable or None, not {type(progress).__name__}")
    return progress
