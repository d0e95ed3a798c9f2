"""The exception classes that the binding raises when a test fails."""

from __future__ import annotations

from typing import Optional

from ._error_kinds import kind_of


class TarvikError(Exception):
    """A tarvik test failed; ``message`` is the library's own text and ``kind``
    one word for what went wrong.

    The text is one of the library's fixed messages, for instance
    ``"Cancelled by user"`` or ``"Connect failed to 127.0.0.1:9000"``;
    ``str(error)`` gives the same text. ``kind`` is derived from it and is one
    of :data:`tarvik.ERROR_KINDS`:

    ==================  ====================================================
    ``"resolve"``       "DNS resolution failed"
    ``"refused"``       "Connect failed to HOST:PORT": no address took the
                        connection (nothing listens there, or no route)
    ``"timeout"``       "Connect timeout after 3000 ms to HOST:PORT", or
                        "Ping timeout": a probe's reply did not come whole
                        within 2 s (also when the server closed instead)
    ``"closed"``        "Ping send failed", "Send failed": a send failed on
                        the connection while the test used it
    ``"reset"``         "Recv failed": the connection reported an error (in
                        practice a reset) while a download received
    ``"no_data"``       a download or upload that moved nothing at all in its
                        time (the binding's own message, "no data from
                        HOST:PORT"): whatever answered is no tarvik server,
                        or it sends or takes nothing
    ``"stalled"``       a download or upload whose data nearly stopped: its
                        second half moved less than a quarter of its first
                        and less than 256 kbit/s (the binding's message,
                        "the data from HOST:PORT nearly stopped after ...")
    ``"protocol"``      a stream that ended early having moved less than a
                        tarvik server sends at once (a web server's page)
    ``"cut_short"``     a download or upload that ended well before its
                        length (:class:`TarvikCutShort`, which carries the
                        figure of the part that ran)
    ``"cancelled"``     "Cancelled by user" (:class:`TarvikCancelled`)
    ``"other"``         any other text
    ==================  ====================================================

    The library's "Invalid host" and "Invalid duration" map to
    ``"invalid_argument"``, but the binding refuses such arguments itself
    with ``ValueError`` before the library sees them. The other words of
    :data:`tarvik.ERROR_KINDS` are the ``tarvik`` command's, which looks at the
    connection itself; the library's messages do not tell them apart.
    """

    message: str
    kind: str

    def __init__(self, message: str, kind: Optional[str] = None) -> None:
        super().__init__(message)
        self.message = message
        self.kind = kind_of(message) if kind is None else kind


class TarvikCancelled(TarvikError):
    """The test was cancelled with :func:`tarvik.cancel` (or by a progress
    callable that raised, whose exception is raised in its place); the message
    is ``"Cancelled by user"`` and the kind ``"cancelled"``. Ctrl-C raises
    ``KeyboardInterrupt`` instead."""


class TarvikCutShort(TarvikError):
    """A download or upload that ended well before its length: the library
    passed it but it took less than 95 % of ``duration_ms`` (measured around
    the call, the connection set-up included), or the library failed it in the
    middle ("Recv failed", "Send failed") after data had moved. The server
    ended the stream early, at a limit on stream length for instance. The kind
    is ``"cut_short"``.

    ``mbps`` is the figure of the part that ran (the library's figure, or the
    rate of its last progress report before the failure; Mbit/s over the time
    the stream ran, as the ``tarvik`` command keeps it), ``ran_ms`` how long
    the call took and ``duration_ms`` the length that was asked for.
    The message says both times: ``"cut short: the stream ran 1.51 s of
    3.00 s"``.
    """

    mbps: float
    ran_ms: float
    duration_ms: int

    def __init__(self, mbps: float, ran_ms: float, duration_ms: int) -> None:
        super().__init__(f"cut short: the stream ran {ran_ms / 1000.0:.2f} s of "
                         f"{duration_ms / 1000.0:.2f} s", "cut_short")
        self.mbps = mbps
        self.ran_ms = ran_ms
        self.duration_ms = duration_ms
