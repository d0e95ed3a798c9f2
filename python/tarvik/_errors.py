"""The exception classes that the binding raises when a test fails."""

from __future__ import annotations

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

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message
        self.kind = kind_of(message)


class TarvikCancelled(TarvikError):
    """The test was cancelled with :func:`tarvik.cancel` (or by a progress
    callable that raised, whose exception is raised in its place); the message
    is ``"Cancelled by user"`` and the kind ``"cancelled"``. Ctrl-C raises
    ``KeyboardInterrupt`` instead."""
