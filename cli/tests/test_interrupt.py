"""Ctrl-C, SIGTERM and SIGHUP end the command promptly in every phase, with its output
completed: a valid JSON document or a human summary that says the run was cancelled,
and the exit status 128 + the signal's number."""

import contextlib
import json
import signal
import subprocess
import time
import unittest

from cli_harness import TARVIK, command_env, start_then_signal
from loopback_peers import fake_server, unanswered_port

# Long enough that the command is still downloading when the signal comes.
LONG_DOWNLOAD = ["--duration", "30s", "--tests", "download"]

# Well above the 100 ms the command gives a library call after an interrupt, well
# below the 2 s and 3 s limits that it no longer waits out.
EXIT_BOUND_S = 1.0


@contextlib.contextmanager
def servers(kind):
    """The targets of a phase: a list of host:port texts, and the options for them."""
    if kind == "silent":
        with fake_server("silent") as server:
            yield [f"127.0.0.1:{server.port}"]
    elif kind == "unanswered":
        with unanswered_port() as port:
            yield [f"127.0.0.1:{port}"]
    elif kind == "three silent":
        with fake_server("silent") as a, fake_server("silent") as b, fake_server("silent") as c:
            yield [f"127.0.0.1:{s.port}" for s in (a, b, c)]
    else:
        yield ["--local"]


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
        self.assertEqual(result["error_kind"], "cancelled")
        self.assertEqual(result["failed_test"], "download")

    def test_a_signal_sent_twice_at_once_is_one_request(self):
        # `timeout` signals the command and then its process group: the repeat must not
        # count as a second request, which would end the command without its output.
        process, lines = self.run_until_progress()
        process.send_signal(signal.SIGTERM)
        time.sleep(0.005)
        process.send_signal(signal.SIGTERM)
        rest, errors = process.communicate(timeout=10)
        self.assertEqual(process.returncode, 128 + signal.SIGTERM, errors)
        self.assertIn("cancelled", errors)
        result = json.loads(rest.splitlines()[-1])
        self.assertEqual((result["type"], result["status"]), ("result", "cancelled"))
        self.assertEqual(result["error"], "Stopped by SIGTERM")

    def interrupt_after(self, args, delay_s, sig):
        return start_then_signal(args, delay_s, sig, timeout_s=10)

    def test_every_phase_ends_promptly_with_its_output(self):
        # (phase, servers, options, seconds before the signal, the test it stops).
        # The delays put the signal well inside each phase: the waits of the silent
        # and unanswered servers last 2 s and 3 s.
        phases = [
            ("probe reply wait", "silent", ["-t", "ping"], 0.6, "ping"),
            ("connection wait", "unanswered", ["-t", "ping"], 0.6, "ping"),
            ("server choice", "three silent", [], 0.6, None),
            ("idle baseline", "local", ["-t", "download", "-d", "30s"], 0.4, "download"),
            ("download", "local", ["-t", "download", "-d", "30s", "--no-loaded-latency"], 1.0,
             "download"),
            ("upload", "local", ["-t", "upload", "-d", "30s"], 2.0, "upload"),
        ]
        signals = [(signal.SIGINT, "Cancelled by user"), (signal.SIGTERM, "Stopped by SIGTERM"),
                   (signal.SIGHUP, "Stopped by SIGHUP")]
        for phase, kind, options, delay, stopped_test in phases:
            for sig, message in signals:
                with self.subTest(phase=phase, signal=sig.name), servers(kind) as targets:
                    status, took, out, errors = self.interrupt_after(
                        [*targets, *options, "-f", "json"], delay, sig)
                    self.assertEqual(status, 128 + sig, errors)
                    self.assertLess(took, EXIT_BOUND_S)
                    document = json.loads(out)
                    self.assertEqual(document["schema_version"], 2)
                    self.assertEqual(document["status"], "cancelled")
                    self.assertEqual(document["error_kind"], "cancelled")
                    self.assertEqual(document["error"], message)
                    self.assertEqual(document["runs"][0]["status"], "cancelled")
                    if stopped_test:
                        self.assertEqual(document["failed_test"], stopped_test)
                    self.assertIn("cancelled", errors)

    def test_the_human_summary_is_completed(self):
        # A stream stopped by SIGTERM: the summary is written, keeps the figure of the
        # part that ran, names the test cancelled, and grades nothing.
        with servers("local") as targets:
            status, took, out, errors = self.interrupt_after(
                [*targets, "-d", "30s", "-c", "3"], 2.5, signal.SIGTERM)
        self.assertEqual(status, 128 + signal.SIGTERM, errors)
        self.assertLess(took, EXIT_BOUND_S)
        self.assertRegex(out, r"Ping\s+[0-9.]+ ms")
        self.assertRegex(out, r"(Download|Upload)\s+[0-9.]+ [kMG]bit/s\s+cancelled after [0-9.]+ s")
        self.assertNotIn("Grade", out)


if __name__ == "__main__":
    unittest.main()
