"""Ctrl-C during a test cancels it promptly and raises KeyboardInterrupt in the
caller, without the "Exception ignored" of a ctypes callback."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
import unittest

from support import HOST, TestServer

server: TestServer

# The child prints a line from its first report of the test and then waits in the
# library; the parent interrupts it there.
CHILD = r"""
import sys, time, tarvik
function, amount = sys.argv[1], int(sys.argv[2])
def progress(phase, percent, value):
    if percent > 0 and not getattr(progress, "told", False):
        progress.told = True
        print("started", flush=True)
began = time.monotonic()
try:
    getattr(tarvik, function)(sys.argv[3], int(sys.argv[4]), amount, progress=progress)
except KeyboardInterrupt:
    print(f"interrupted after {time.monotonic() - began:.3f}", flush=True)
    print("phase", tarvik.result().get("phase"), flush=True)
    sys.exit(7)
print("finished", flush=True)
"""


def setUpModule() -> None:
    global server
    server = TestServer().start()


def tearDownModule() -> None:
    server.stop()


class InterruptTest(unittest.TestCase):
    def test_ctrl_c_cancels_the_test_and_reaches_the_caller(self) -> None:
        # (function, its third argument): a long download, and a long series of probes
        # whose reports run on the main thread.
        for function, amount in (("download", 20000), ("upload", 20000), ("ping", 1000)):
            with self.subTest(function=function):
                child = subprocess.Popen(
                    [sys.executable, "-c", CHILD, function, str(amount), HOST, str(server.port)],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                    env=dict(os.environ), stdin=subprocess.DEVNULL)
                self.addCleanup(child.kill)
                self.assertEqual(child.stdout.readline().strip(), "started")
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
                out, errors = child.communicate(timeout=20)
                took = time.monotonic() - sent
                self.assertEqual(child.returncode, 7, out + errors)
                self.assertIn("interrupted after", out)
                self.assertNotIn("finished", out)
                self.assertNotIn("Exception ignored", errors)
                self.assertLess(took, 3.0)
                if function != "ping":
                    self.assertIn("phase error", out)
                child.stdout.close()
                child.stderr.close()


if __name__ == "__main__":
    unittest.main()
