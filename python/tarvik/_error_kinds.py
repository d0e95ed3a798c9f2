"""The word for what went wrong, derived from the library's message.

The library reports a failure as one fixed English text. A program that wants
to decide something (retry, tell the user to start a server, give up) should
not compare those texts: :attr:`tarvik.TarvikError.kind` gives one word from
:data:`ERROR_KINDS` instead, the same words the ``tarvik`` command writes as
its ``error_kind``.

The binding knows only the library's message, so it gives only the words that
the messages tell apart; the others (``"unreachable"``, ``"reset"``,
``"protocol"``, ``"cut_short"``, ``"stalled"``, ``"local_server"``) need a
look at the connection itself, which the command takes and the binding does
not. ``_MESSAGE_KINDS`` below is the one place where a message becomes a word.
"""

from __future__ import annotations

from typing import Tuple

#: Every word that ``TarvikError.kind`` (and the command's ``error_kind``) can hold.
ERROR_KINDS: Tuple[str, ...] = (
    "resolve", "refused", "unreachable", "timeout", "closed", "reset", "protocol",
    "cancelled", "cut_short", "stalled", "invalid_argument", "local_server", "other",
)

# Each message of the library as it writes it; a "%" marks where a formatted one
# holds a number or the host, and such a message is matched on the text before it.
_MESSAGE_KINDS: Tuple[Tuple[str, str], ...] = (
    ("Invalid host", "invalid_argument"),
    ("Invalid duration", "invalid_argument"),
    ("Cancelled by user", "cancelled"),
    ("DNS resolution failed", "resolve"),
    # No address took the connection. The library says the same for a port where
    # nothing listens and for a network it cannot reach; the first is by far the
    # common case.
    ("Connect failed to %s:%d", "refused"),
    ("Connect timeout after %d ms to %s:%d", "timeout"),
    # A probe's reply did not come whole within the probe's limit; that includes a
    # server that closed the connection without answering.
    ("Ping timeout", "timeout"),
    # A send or a receive failed on a connection that was open: the server went away.
    ("Ping send failed", "closed"),
    ("Send failed", "closed"),
    ("Recv failed", "closed"),
)


def _matches(message: str, pattern: str) -> bool:
    head, formatted, _ = pattern.partition("%")
    return message.startswith(head) if formatted else message == pattern


def kind_of(message: str) -> str:
    """The word of :data:`ERROR_KINDS` for a message of the library; ``"other"``
    for a text that is not one of its messages."""
    for pattern, kind in _MESSAGE_KINDS:
        if _matches(message, pattern):
            return kind
    return "other"
