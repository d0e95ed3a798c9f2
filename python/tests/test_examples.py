"""The example script and the README's example run as written."""

from __future__ import annotations

import ast
import json
import re
import subprocess
import sys
import unittest

from support import HOST, PYTHON_DIR, TestServer, run_python

server: TestServer

README = PYTHON_DIR / "README.md"
EXAMPLE = PYTHON_DIR / "examples" / "speedtest.py"
README_PORT = "9000"


def setUpModule() -> None:
    global server
    server = TestServer().start()


def tearDownModule() -> None:
    server.stop()


def readme_example() -> str:
    """The first Python block of the README."""
    match = re.search(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
    assert match is not None, "README.md has no python block"
    return match.group(1)


class ExamplesTest(unittest.TestCase):
    def test_the_readme_example_is_five_lines_and_runs(self) -> None:
        code = readme_example()
        self.assertEqual(len(code.splitlines()), 5)
        self.assertIn(f'"{HOST}", {README_PORT}', code)
        # The README names the usual port; the test server listens on a free one.
        done = run_python(code.replace(f"{HOST}\", {README_PORT}", f"{HOST}\", {server.port}"),
                          {})
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertRegex(lines[0], r"^latency [0-9.]+ ms$")
        self.assertRegex(lines[-2], r"^download [0-9.]+ Mbit/s$")
        progress = lines[1:-2]
        self.assertGreaterEqual(len(progress), 2)
        for line in progress:
            self.assertRegex(line, r"^download \d+ [0-9.]+$")
        snapshot = ast.literal_eval(lines[-1])  # the printed dict of tarvik.result()
        self.assertEqual(snapshot["server"], f"{HOST}:{server.port}")
        self.assertEqual(snapshot["phase"], "complete")

    def test_the_example_script_runs_a_full_test(self) -> None:
        done = subprocess.run(
            [sys.executable, str(EXAMPLE), HOST, str(server.port), "--duration-ms", "200",
             "--json"], capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        snapshot = json.loads(done.stdout)
        self.assertEqual(snapshot["phase"], "complete")
        self.assertGreater(snapshot["upload_mbps"], 0.0)
        self.assertIn("complete 100%", done.stderr)

    def test_the_example_script_reports_a_failure(self) -> None:
        done = subprocess.run([sys.executable, str(EXAMPLE), "", "1"], capture_output=True,
                              text=True, timeout=60, check=False)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.strip(), "test failed: Invalid host")


if __name__ == "__main__":
    unittest.main()
