"""Ctrl-C during a test: the test is cancelled at once and ``KeyboardInterrupt``
reaches the caller.

While the library call blocks the main thread, Python's own SIGINT handler
cannot run: CPython runs handlers only between bytecodes of the main thread.
Its C-level handler still writes the signal number to the wakeup descriptor
(:func:`signal.set_wakeup_fd`), so a small watcher thread reads that descriptor
and cancels the test. The Python-level handler is replaced for the length of
the call by one that only notes the interrupt and cancels: a
``KeyboardInterrupt`` raised inside the ctypes callback (the reports of a
latency test run on the main thread) would be printed as "Exception ignored"
and lost. Once the library has returned, the caller gets ``KeyboardInterrupt``.

This applies on the main thread, where SIGINT is handled, and only while
SIGINT has Python's default handler; a program that installed its own keeps
it, and can cancel with :func:`tarvik.cancel` from there.
"""

from __future__ import annotations

import os
import select
import signal
import socket
import threading
from types import FrameType
from typing import Any, Callable, Optional, TypeVar

from ._library import library

T = TypeVar("T")


class _InterruptWatch:
    def __init__(self) -> None:
        self.interrupted = False
        # The wakeup descriptor in place before the call (an event loop's, say):
        # the other signals' numbers are passed on to it.
        self._previous_fd = -1
        self._reader, self._writer = socket.socketpair()
        self._stop_reader, self._stop_writer = socket.socketpair()
        for end in (self._reader, self._writer, self._stop_reader, self._stop_writer):
            end.setblocking(False)
        self._thread = threading.Thread(target=self._watch, name="tarvik-interrupt",
                                        daemon=True)

    def _note(self, signum: int, frame: Optional[FrameType]) -> None:
        self.interrupted = True
        library().tarvik_cancel()

    def _watch(self) -> None:
        while True:
            ready, _, _ = select.select([self._reader, self._stop_reader], [], [])
            if self._reader in ready:
                try:
                    data = self._reader.recv(64)
                except BlockingIOError:
                    data = b""
                if signal.SIGINT in data:
                    self.interrupted = True
                    library().tarvik_cancel()
                others = bytes(b for b in data if b != signal.SIGINT)
                if others and self._previous_fd >= 0:
                    try:
                        os.write(self._previous_fd, others)
                    except OSError:
                        pass
            if self._stop_reader in ready:
                return

    def run(self, call: Callable[[], T]) -> T:
        previous_fd = signal.set_wakeup_fd(self._writer.fileno(), warn_on_full_buffer=False)
        self._previous_fd = previous_fd
        previous_handler = signal.signal(signal.SIGINT, self._note)
        self._thread.start()
        try:
            return call()
        finally:
            signal.signal(signal.SIGINT, previous_handler)
            signal.set_wakeup_fd(previous_fd)
            self._stop_writer.send(b"x")
            self._thread.join()
            for end in (self._reader, self._writer, self._stop_reader, self._stop_writer):
                end.close()


def run_interruptibly(call: Callable[[], T]) -> "tuple[T, bool]":
    """Runs ``call``; returns its result and whether Ctrl-C came during it."""
    on_main = threading.current_thread() is threading.main_thread()
    if not on_main or signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        return call(), False
    watch = _InterruptWatch()
    result: Any = watch.run(call)
    return result, watch.interrupted
