"""The exception classes that the binding raises when a test fails."""

from __future__ import annotations


class TarvikError(Exception):
    """A tarvik test failed; ``message`` is the library's own text.

    The text is one of the library's fixed messages, for instance
    ``"Invalid host"``, ``"Cancelled by user"`` or
    ``"Connect failed to 127.0.0.1:9000"``; ``str(error)`` gives the same text.
    """

    message: str

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class TarvikCancelled(TarvikError):
    """The test was cancelled with :func:`tarvik.cancel` (or by a progress
    callable that raised, whose exception is raised in its place); the message
    is ``"Cancelled by user"``. Ctrl-C raises ``KeyboardInterrupt`` instead."""
