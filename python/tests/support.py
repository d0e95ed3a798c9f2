"""Helpers that the binding's tests share: the real server as they run it, the
thread count, a fresh interpreter and the built library.

The servers and ports they talk to (the real tarvik-server, the refusing and the
unanswered port, the misbehaving fake server) are those of every Python test, in
tests/support/loopback_peers.py, which CTest puts on PYTHONPATH.
"""

from __future__ import annotations

import os
import subprocess
import sys
import time
import unittest
from pathlib import Path
from typing import Dict, List, Optional

from loopback_peers import real_server

PYTHON_DIR = Path(__file__).resolve().parent.parent


def start_server() -> real_server:
    """The real tarvik-server as the binding's tests run it: two workers, and no line
    for each connection in its log."""
    return real_server("--workers", "2", "--quiet").start()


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
