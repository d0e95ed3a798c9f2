"""The example script and the README's example run as written."""

from __future__ import annotations

import ast
import json
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time
import unittest

from loopback_peers import HOST, fake_server, real_server, refused_port
from support import PYTHON_DIR, run_python, start_server

server: real_server

README = PYTHON_DIR / "README.md"
EXAMPLE = PYTHON_DIR / "examples" / "speedtest.py"
README_PORT = "9000"


def setUpModule() -> None:
    global server
    server = start_server()


def tearDownModule() -> None:
    server.stop()


def run_example(*arguments: str) -> "subprocess.CompletedProcess[str]":
    return subprocess.run([sys.executable, str(EXAMPLE), *arguments], capture_output=True,
                          text=True, timeout=60, check=False)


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
        # Not a terminal: no carriage return, one whole line for each stage, in order.
        self.assertNotIn("\r", done.stderr)
        lines = done.stderr.splitlines()
        self.assertEqual([line.split()[:2] for line in lines],
                         [["ping", "100%"], ["download", "100%"], ["upload", "100%"],
                          ["complete", "100%"]], done.stderr)
        self.assertRegex(lines[1], r"^download 100% +[0-9.]+ Mbit/s$")

    def test_the_example_script_rewrites_one_line_on_a_terminal(self) -> None:
        controller, terminal = pty.openpty()
        try:
            child = subprocess.Popen(
                [sys.executable, str(EXAMPLE), HOST, str(server.port), "--duration-ms", "300",
                 "--json"], stdout=subprocess.PIPE, stderr=terminal, stdin=subprocess.DEVNULL)
        finally:
            os.close(terminal)
        self.addCleanup(child.kill)
        shown = b""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([controller], [], [], 1.0)
            if not ready:
                continue
            try:
                piece = os.read(controller, 4096)
            except OSError:  # the child closed the terminal's last end
                break
            if not piece:
                break
            shown += piece
        os.close(controller)
        out, _ = child.communicate(timeout=30)
        self.assertEqual(child.returncode, 0, shown)
        self.assertEqual(json.loads(out)["phase"], "complete")
        # Reports rewrite the line, and it is ended once, after the last.
        self.assertGreater(shown.count(b"\r"), 3, shown)
        self.assertTrue(shown.endswith(b"\r\n") or shown.endswith(b"\n"), shown[-40:])
        self.assertEqual(shown.replace(b"\r\n", b"\n").count(b"\n"), 1, shown)
        self.assertIn(b"complete 100%", shown)

    def test_the_example_script_reports_a_failure_with_its_kind(self) -> None:
        refusing = refused_port()
        try:
            done = run_example(HOST, str(refusing.port))
        finally:
            refusing.close()
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stderr.strip(),
                         f"test failed (refused): Connect failed to {HOST}:{refusing.port}; "
                         "is a tarvik-server listening there?")

    def test_the_example_script_refuses_bad_arguments_with_a_usage_error(self) -> None:
        cases = [
            # (arguments, what the error names)
            ([HOST, "70000"], "must be from 1 to 65535, got 70000"),
            ([HOST, "0"], "must be from 1 to 65535, got 0"),
            ([HOST, "port"], "not a whole number: 'port'"),
            ([HOST, "9000", "--duration-ms", "-5"], "must be from 1 to"),
            ([HOST, "9000", "--duration-ms", "0"], "must be from 1 to"),
            (["", "9000"], "host must not be empty"),
        ]
        for arguments, named in cases:
            with self.subTest(arguments=arguments):
                done = run_example(*arguments)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertTrue(done.stderr.startswith("usage: "), done.stderr)
                self.assertIn(named, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertEqual(done.stdout, "")

    def test_ctrl_c_stops_the_example_script_with_status_130(self) -> None:
        silent = fake_server("silent").start()
        self.addCleanup(silent.stop)
        child = subprocess.Popen([sys.executable, str(EXAMPLE), HOST, str(silent.port)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 stdin=subprocess.DEVNULL)
        self.addCleanup(child.kill)
        self.assertTrue(silent.wait_accepted(1, timeout=10))
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert child.stderr is not None
        said = child.stderr.readline()
        # The first probe waits 2 s for its reply; the script does not.
        self.assertLess(time.monotonic() - sent, 1.0)
        out, errors = child.communicate(timeout=20)
        self.assertEqual(child.returncode, 130, said + errors)
        self.assertEqual(said + errors, "interrupted\n")
        self.assertEqual(out, "")


if __name__ == "__main__":
    unittest.main()
