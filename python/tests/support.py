"""Servers and helpers that the binding's tests share.

Everything here talks to 127.0.0.1 only. ``TestServer`` runs the real
``tarvik-server`` program named by the ``TARVIK_SERVER`` environment variable;
``ClosingServer``, ``SilentServer`` and ``BlackholePort`` are misbehaving
peers: one accepts and closes at once, one accepts and never answers, one never
lets a connection be set up.
"""

from __future__ import annotations

import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path
from typing import Dict, List, Optional

HOST = "127.0.0.1"
PYTHON_DIR = Path(__file__).resolve().parent.parent
STARTUP_LIMIT_S = 10.0


def require_server() -> str:
    """The path of the test server program, or skips the calling test."""
    path = os.environ.get("TARVIK_SERVER")
    if not path:
        raise unittest.SkipTest("TARVIK_SERVER is not set: the tarvik-server program was not built")
    return path


class TestServer:
    """The real tarvik-server on 127.0.0.1, on a port that the kernel chose."""

    def __init__(self) -> None:
        self.program = require_server()
        self.port = 0
        self._log = tempfile.TemporaryFile()
        self._process: Optional[subprocess.Popen[bytes]] = None

    def start(self) -> "TestServer":
        # Port 0: the server binds a free port and reports it on its log as
        # "listening on 127.0.0.1:PORT"; --quiet leaves only start-up and errors there.
        self._process = subprocess.Popen(
            [self.program, "--listen", HOST, "--port", "0", "--workers", "2", "--quiet"],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + STARTUP_LIMIT_S
        while time.monotonic() < deadline and self._process.poll() is None:
            found = re.search(rf"listening on {re.escape(HOST)}:(\d+)", self.output())
            if found:
                self.port = int(found.group(1))
                return self
            time.sleep(0.02)
        output = self.output()
        self.stop()
        raise RuntimeError(f"{self.program} did not report a port on {HOST}:\n{output}")

    def output(self) -> str:
        # pread leaves the file offset alone: the server writes through a descriptor
        # that shares it.
        text = os.pread(self._log.fileno(), 1 << 20, 0)
        return text.decode("utf-8", "replace")

    def stop(self) -> None:
        if self._process is not None:
            if self._process.poll() is None:
                self._process.terminate()
                try:
                    self._process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self._process.kill()
                    self._process.wait(timeout=5)
            self._process = None
        self._log.close()


class RefusingPort:
    """A port on which nothing listens for as long as the object lives.

    The socket is bound but never listens, so a connection attempt is refused
    at once and no other process can take the port meanwhile.
    """

    def __init__(self) -> None:
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.bind((HOST, 0))
        self.port = int(self._socket.getsockname()[1])

    def close(self) -> None:
        self._socket.close()


class ClosingServer:
    """Accepts every connection, takes the first byte of its request and resets it.

    Reading the request first makes the client's side certain: it has sent its
    request and waits for the reply or sends its stream when the reset arrives, so a
    probe, a download and an upload each fail the one way they can. A plain close
    before the request arrived would race the request's send against the end of
    stream, and a download could end normally, with nothing received."""

    MAX_CONNECTIONS = 10000
    REQUEST_WAIT_S = 5.0

    def __init__(self) -> None:
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind((HOST, 0))
        self._listener.listen(16)
        self.port = int(self._listener.getsockname()[1])
        self.accepted = 0
        self._thread = threading.Thread(target=self._serve, name="closing-server")
        self._thread.start()

    def _serve(self) -> None:
        for _ in range(self.MAX_CONNECTIONS):
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return  # stop() shut the listener down.
            self.accepted += 1
            with connection:
                connection.settimeout(self.REQUEST_WAIT_S)
                try:
                    connection.recv(1)
                except OSError:
                    pass
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                      struct.pack("ii", 1, 0))

    def stop(self) -> None:
        # Shutting a listening socket down wakes the thread blocked in accept().
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._thread.join(timeout=5)
        self._listener.close()


class SilentServer:
    """Accepts every connection and holds it open without reading or answering,
    until :meth:`release` closes the connections it holds."""

    MAX_CONNECTIONS = 1000

    def __init__(self) -> None:
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind((HOST, 0))
        self._listener.listen(16)
        self.port = int(self._listener.getsockname()[1])
        self.accepted = 0
        self._held: List[socket.socket] = []
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._serve, name="silent-server")
        self._thread.start()

    def _serve(self) -> None:
        for _ in range(self.MAX_CONNECTIONS):
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return  # stop() shut the listener down.
            with self._changed:
                self._held.append(connection)
                self.accepted += 1
                self._changed.notify_all()

    def wait_accepted(self, count: int, timeout: float) -> bool:
        """Waits until ``count`` connections have been accepted in all."""
        with self._changed:
            return self._changed.wait_for(lambda: self.accepted >= count, timeout)

    def release(self) -> None:
        """Closes the connections held so far; the peer sees them end."""
        with self._changed:
            held, self._held = self._held, []
        for connection in held:
            connection.close()

    def stop(self) -> None:
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._thread.join(timeout=5)
        self._listener.close()
        self.release()


class BlackholePort:
    """A port where a connection attempt gets no answer at all, as if the
    packets were lost on the way: the listener's queue of set-up connections
    is kept full and nothing accepts, so the kernel drops every new SYN."""

    def __init__(self) -> None:
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind((HOST, 0))
        self._listener.listen(0)
        self.port = int(self._listener.getsockname()[1])
        # A backlog of 0 still queues one connection; the second is there in case
        # the kernel rounds the backlog up.
        self._fillers = []
        for _ in range(2):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            filler.connect_ex((HOST, self.port))
            self._fillers.append(filler)

    def close(self) -> None:
        for filler in self._fillers:
            filler.close()
        self._listener.close()


def thread_count() -> int:
    """The threads of this process as the kernel counts them, C threads included."""
    return len(os.listdir("/proc/self/task"))


def thread_count_settled(expected: int, timeout: float = 5.0) -> int:
    """The thread count once it is down to ``expected``, or after ``timeout``.

    A joined Python thread may linger in the kernel for a moment after join()
    returned, while it ends; a thread that is left running never goes.
    """
    deadline = time.monotonic() + timeout
    while thread_count() > expected and time.monotonic() < deadline:
        time.sleep(0.01)
    return thread_count()


def run_python(code: str, env_update: Dict[str, Optional[str]],
               extra_path: Optional[List[str]] = None) -> subprocess.CompletedProcess[str]:
    """Runs ``code`` in a fresh interpreter and returns what it printed.

    ``env_update`` sets variables, or removes those whose value is None;
    ``extra_path`` replaces PYTHONPATH.
    """
    env = dict(os.environ)
    for name, value in env_update.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    if extra_path is not None:
        env["PYTHONPATH"] = os.pathsep.join(extra_path)
    # The root folder as the working directory, so that the package is found only
    # where PYTHONPATH says and never in the folder the tests were started from.
    return subprocess.run([sys.executable, "-c", code], env=env, cwd="/", capture_output=True,
                          text=True, timeout=60, check=False)


def library_file() -> str:
    """The library that the build made, as CTest passes it."""
    path = os.environ.get("TARVIK_LIBRARY")
    if not path:
        raise unittest.SkipTest("TARVIK_LIBRARY is not set")
    return path
