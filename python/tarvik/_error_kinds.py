"""The word for what went wrong, derived from the library's message.

The library reports a failure as one fixed English text from the catalogue
that its header ``tarvik.h`` publishes (the ``TARVIK_ERR_`` macros). A
program that wants to decide something (retry, tell the user to start a
server, give up) should not compare those texts:
:attr:`tarvik.TarvikError.kind` gives one word from :data:`ERROR_KINDS`
instead, the same words the ``tarvik`` command writes as its ``error_kind``.

The binding knows the library's message, figure and progress reports, so it
gives the words that the messages tell apart, and ``"no_data"``,
``"stalled"``, ``"protocol"`` and ``"cut_short"`` for a stream that moved
nothing, nearly stopped, ended early having moved next to nothing, or ended
early; the others (``"unreachable"``, ``"turned_away"``, ``"local_server"``)
need a look at the connection itself, which the command takes and the binding
does not.
``_MESSAGE_KINDS`` below is the one place where a message becomes a word.
"""

from __future__ import annotations

from typing import Dict, Tuple

#: Every word that ``TarvikError.kind`` (and the command's ``error_kind``) can hold.
ERROR_KINDS: Tuple[str, ...] = (
    "resolve", "refused", "unreachable", "timeout", "closed", "reset", "protocol",
    "turned_away", "no_data", "cancelled", "cut_short", "stalled", "invalid_argument",
    "local_server", "other",
)

# The catalogue of tarvik.h, macro by macro, as the header spells it: a test reads
# the header and fails when the two differ. A formatted message has a _PREFIX, the
# fixed text it starts with, and is matched on that alone (the library cuts its
# messages at 255 characters, which a long host name reaches).
CATALOGUE: Dict[str, str] = {
    "TARVIK_ERR_INVALID_HOST": "Invalid host",
    "TARVIK_ERR_INVALID_DURATION": "Invalid duration",
    "TARVIK_ERR_CANCELLED": "Cancelled by user",
    "TARVIK_ERR_DNS_FAILED": "DNS resolution failed",
    "TARVIK_ERR_CONNECT_FAILED_PREFIX": "Connect failed to ",
    "TARVIK_ERR_CONNECT_FAILED": "Connect failed to %s:%d",
    "TARVIK_ERR_CONNECT_TIMEOUT_PREFIX": "Connect timeout after ",
    "TARVIK_ERR_CONNECT_TIMEOUT": "Connect timeout after %d ms to %s:%d",
    "TARVIK_ERR_PING_SEND_FAILED": "Ping send failed",
    "TARVIK_ERR_PING_TIMEOUT": "Ping timeout",
    "TARVIK_ERR_SEND_FAILED": "Send failed",
    "TARVIK_ERR_RECV_FAILED": "Recv failed",
}

_PREFIX = "_PREFIX"

# Each message of the catalogue, by its macro, and its word; a formatted one by its
# _PREFIX. The same rule as the command's first kind for a message (a test compares the
# two, row by row): the command says more where it can look again.
_MESSAGE_KINDS: Tuple[Tuple[str, str], ...] = (
    ("TARVIK_ERR_INVALID_HOST", "invalid_argument"),
    ("TARVIK_ERR_INVALID_DURATION", "invalid_argument"),
    ("TARVIK_ERR_CANCELLED", "cancelled"),
    ("TARVIK_ERR_DNS_FAILED", "resolve"),
    # No address took the connection. The library says the same for a port where
    # nothing listens and for a network it cannot reach; the first is by far the
    # common case.
    ("TARVIK_ERR_CONNECT_FAILED_PREFIX", "refused"),
    ("TARVIK_ERR_CONNECT_TIMEOUT_PREFIX", "timeout"),
    # A probe's reply did not come whole within the probe's limit; that includes a
    # server that closed the connection without answering.
    ("TARVIK_ERR_PING_TIMEOUT", "timeout"),
    # A send failed on a connection that was open: the server went away.
    ("TARVIK_ERR_PING_SEND_FAILED", "closed"),
    ("TARVIK_ERR_SEND_FAILED", "closed"),
    # The library fails a download's receive only on an error from the connection,
    # in practice a reset: a server that closes in order ends the download without
    # one.
    ("TARVIK_ERR_RECV_FAILED", "reset"),
)


def message_of(name: str) -> str:
    """The text of one ``TARVIK_ERR_`` macro of the catalogue."""
    return CATALOGUE[name]


def _matches(message: str, name: str) -> bool:
    text = CATALOGUE[name]
    return message.startswith(text) if name.endswith(_PREFIX) else message == text


def kind_of(message: str) -> str:
    """The word of :data:`ERROR_KINDS` for a message of the library; ``"other"``
    for a text that is not one of its messages."""
    for name, kind in _MESSAGE_KINDS:
        if _matches(message, name):
            return kind
    return "other"
