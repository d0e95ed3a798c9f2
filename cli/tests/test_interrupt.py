"""Ctrl-C during a download cancels the test through the library and ends the command
with status 130 within a second."""

import json
import signal
import subprocess
import time
import unittest

from cli_harness import TARVIK, command_env

# Long enough that the command is still downloading when the signal comes.
LONG_DOWNLOAD = ["--duration", "30s", "--tests", "download"]


class interrupt(unittest.TestCase):
    def run_until_progress(self, *args):
        process = subprocess.Popen([TARVIK, "--local", *LONG_DOWNLOAD, "--format", "jsonl", *args],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=command_env(), stdin=subprocess.DEVNULL)
        self.addCleanup(process.kill)
        lines = []
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = process.stdout.readline()
            if not line:
                break
            lines.append(json.loads(line))
            if lines[-1]["type"] == "progress" and lines[-1]["percent"] > 0:
                return process, lines
        self.fail(f"no download progress: {lines}")

    def test_sigint_during_download_ends_with_130(self):
        process, lines = self.run_until_progress()
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        rest, errors = process.communicate(timeout=10)
        took = time.monotonic() - sent
        self.assertEqual(process.returncode, 130, errors)
        self.assertLess(took, 1.0)
        self.assertIn("cancelled", errors)
        events = lines + [json.loads(line) for line in rest.splitlines()]
        test, result = events[-2], events[-1]
        self.assertEqual((test["type"], test["status"]), ("test", "cancelled"))
        self.assertEqual(result["type"], "result")
        self.assertEqual(result["status"], "cancelled")
        self.assertEqual(result["error"], "Cancelled by user")
        self.assertEqual(result["failed_test"], "download")


if __name__ == "__main__":
    unittest.main()
